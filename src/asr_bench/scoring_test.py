"""Tests of asr-bench's scoring: one normalisation for both sides, words or characters."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import scoring  # noqa: E402


class NormaliseTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (language, reference, hypothesis, edits, reference units)
            ("en", "Today only platforms one and three are used.",
             "today, only platforms 1 and 3 are used", 0, 8),
            ("en", "one zero zero zero one nine oh two", "10001-902", 0, 8),
            ("en", "It's the culprit's name", "its the culprits name!", 0, 4),
            ("en", "I'M ABIGAIL", "I'm Abigail.", 0, 2),
            ("en", "what joy there is in living", "what joy is in living", 1, 6),
            ("de", "Die Werbung vermittelt einen falschen Eindruck.",
             "Die Werbung vermittelt ein falschen Eindruck.", 1, 6),
            # Characters, traditional and simplified alike, punctuation and spaces dropped.
            ("zh", "我想问我在滨海新区有房", "我想問我在濱海新區有房。", 0, 11),
            ("yue", "无论你提出任何嘅要求", "無論你提出任何的要求", 1, 10),
            ("zh", "一二线城市", "1 2線城市", 0, 5),
            ("ja", "客観的実在の判断的知識が成立するのである。",
             "客観的実在の判断的知識が成立するのである", 0, 20),
            # Nothing recognized: every reference unit is an error.
            ("ko", "그는 이리저리 피하면서", "", 3, 3),
        ]
        for language, reference, hypothesis, edits, units in cases:
            with self.subTest(language=language, hypothesis=hypothesis):
                self.assertEqual(scoring.errors(reference, hypothesis, language), (edits, units))

    def test_edit_distance_counts_every_kind_of_edit(self):
        self.assertEqual(scoring.edit_distance("abc", "abc"), 0)
        self.assertEqual(scoring.edit_distance("abc", "axc"), 1)  # substitution
        self.assertEqual(scoring.edit_distance("abc", "ac"), 1)  # deletion
        self.assertEqual(scoring.edit_distance("abc", "abxc"), 1)  # insertion
        self.assertEqual(scoring.edit_distance("", "ab"), 2)
        self.assertEqual(scoring.edit_distance("kitten", "sitting"), 3)


if __name__ == "__main__":
    unittest.main()
