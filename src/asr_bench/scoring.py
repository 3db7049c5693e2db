"""Error rates of transcripts against reference texts, with one normalisation for both sides.

Both the reference and the hypothesis go through normalise(): Unicode NFKC, case folded,
traditional Chinese characters turned into simplified ones (OpenCC's t2s), punctuation and
symbols turned into spaces (apostrophes inside words dropped), digits spelled out as words
(English digit names for alphabetic languages, 〇一二... for Chinese), "oh" as a digit name read
"zero" in English. Chinese, Cantonese and Japanese are scored by characters (spaces removed),
every other language by words.
"""

import unicodedata

CHARACTER_LANGUAGES = {"zh", "yue", "ja"}
_DIGIT_WORDS = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
_DIGIT_HANZI = "〇一二三四五六七八九"

_converter = None


def _t2s(text):
    global _converter
    if _converter is None:
        import opencc

        _converter = opencc.OpenCC("t2s")
    return _converter.convert(text)


def normalise(text, language):
    """The units (words or characters) of a text after the shared normalisation."""
    text = unicodedata.normalize("NFKC", text).casefold()
    if language in ("zh", "yue"):
        text = _t2s(text)
    out = []
    for i, ch in enumerate(text):
        category = unicodedata.category(ch)
        if ch in "'’" and 0 < i < len(text) - 1 and text[i - 1].isalnum() and text[i + 1].isalnum():
            continue  # "it's" and "its" score alike
        if ch.isdigit() and unicodedata.digit(ch, None) is not None:
            d = unicodedata.digit(ch)
            if language in CHARACTER_LANGUAGES:
                out.append(_DIGIT_HANZI[d])
            else:
                out.append(" " + _DIGIT_WORDS[d] + " ")
        elif category[0] in "PSZC":
            out.append(" ")
        else:
            out.append(ch)
    text = "".join(out)
    if language in CHARACTER_LANGUAGES:
        return [c for c in text if not c.isspace()]
    words = text.split()
    if language == "en":
        words = ["zero" if w == "oh" else w for w in words]
    return words


def edit_distance(reference, hypothesis):
    """Levenshtein distance between two sequences (substitutions, insertions, deletions)."""
    previous = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, h in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h))
        previous = current
    return previous[-1]


def errors(reference, hypothesis, language):
    """(edits, reference units) of one transcript."""
    ref = normalise(reference, language)
    hyp = normalise(hypothesis, language)
    return edit_distance(ref, hyp), len(ref)
