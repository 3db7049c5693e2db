"""The OpenAI Python SDK and curl against the service's OpenAI-compatible endpoint.

Run by openai_endpoint_test with the service already started. Environment: VOCANTA_API_BASE
(http://127.0.0.1:PORT/v1), VOCANTA_API_KEY, VOCANTA_SPEECH (a short recording). Prints what
failed and exits 1; exits 0 when every check passed.
"""
import json
import os
import subprocess
import sys

import openai

BASE = os.environ["VOCANTA_API_BASE"]
KEY = os.environ["VOCANTA_API_KEY"]
SPEECH = os.environ["VOCANTA_SPEECH"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def curl(*fields, key=KEY):
    command = ["curl", "-sS", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + key]
    for field in fields:
        command += ["-F", field]
    command.append(BASE + "/audio/transcriptions")
    out = subprocess.run(command, capture_output=True, check=True, text=True).stdout
    body, _, status = out.rpartition("\n")
    return int(status), body


client = openai.OpenAI(base_url=BASE, api_key=KEY, max_retries=0, timeout=600)

# The catalogue, with the alias.
ids = [model.id for model in client.models.list()]
check(ids[:1] == ["whisper-1"] and "turbo" in ids and "large-v3" in ids, "models: %r" % ids)
check(client.models.retrieve("large-v3").id == "large-v3", "one model")

# Every response format through the SDK.
with open(SPEECH, "rb") as f:
    plain = client.audio.transcriptions.create(model="whisper-1", file=f)
check(isinstance(plain.text, str) and plain.text.strip() != "", "json: %r" % plain)

with open(SPEECH, "rb") as f:
    verbose = client.audio.transcriptions.create(
        model="turbo", file=f, response_format="verbose_json", language="en",
        timestamp_granularities=["segment"], temperature=0.2, prompt="ignored")
check(verbose.language == "en", "verbose language: %r" % verbose.language)
check(verbose.duration > 1, "verbose duration: %r" % verbose.duration)
segments = verbose.segments or []
check(len(segments) > 0, "verbose segments: %r" % verbose)
for index, segment in enumerate(segments):
    check(segment.id == index and 0 <= segment.start < segment.end <= verbose.duration + 0.01,
          "segment %d: %r" % (index, segment))

for form in ("text", "srt", "vtt"):
    with open(SPEECH, "rb") as f:
        answer = client.audio.transcriptions.create(model="whisper-1", file=f,
                                                    response_format=form)
    check(isinstance(answer, str), "%s is text: %r" % (form, type(answer)))
    answer = str(answer)
    if form == "text":
        check(answer.strip() != "", "text: %r" % answer)
    if form == "srt":
        check(answer.startswith("1\n") and " --> " in answer and "," in answer, "srt: %r" % answer)
    if form == "vtt":
        check(answer.startswith("WEBVTT") and " --> " in answer, "vtt: %r" % answer)

# The text streamed as it is confirmed: deltas that add up to the final text.
with open(SPEECH, "rb") as f:
    stream = client.audio.transcriptions.create(model="whisper-1", file=f, stream=True)
    deltas = []
    done = None
    for event in stream:
        if event.type == "transcript.text.delta":
            deltas.append(event.delta)
        elif event.type == "transcript.text.done":
            done = event.text
check(done is not None and done.strip() != "", "stream done: %r" % done)
check(len(deltas) > 0 and "".join(deltas) == done, "stream deltas %r add up to %r" % (deltas, done))

# The SDK's error classes from the error bodies.
try:
    with open(SPEECH, "rb") as f:
        client.audio.transcriptions.create(model="whisper-9", file=f)
    check(False, "an unknown model is refused")
except openai.NotFoundError as error:
    check(error.code == "model_not_found" and error.param == "model", "unknown model: %r" % error)
try:
    with open(SPEECH, "rb") as f:
        client.audio.transcriptions.create(model="whisper-1", file=f,
                                           timestamp_granularities=["word"],
                                           response_format="verbose_json")
    check(False, "word granularity is refused")
except openai.BadRequestError as error:
    check(error.param == "timestamp_granularities", "word granularity: %r" % error)
try:
    openai.OpenAI(base_url=BASE, api_key="vl-wrong", max_retries=0).models.list()
    check(False, "a wrong key is refused")
except openai.AuthenticationError as error:
    check(error.code == "invalid_api_key", "wrong key: %r" % error)

# curl -F, the same formats.
speech = "file=@" + SPEECH
status, body = curl(speech, "model=whisper-1")
check(status == 200 and json.loads(body)["text"].strip() != "", "curl json: %d %r" % (status, body))
status, body = curl(speech, "model=whisper-1", "response_format=verbose_json",
                    "timestamp_granularities[]=segment")
check(status == 200 and len(json.loads(body)["segments"]) > 0, "curl verbose: %d" % status)
for form, start in (("text", ""), ("srt", "1\n"), ("vtt", "WEBVTT")):
    status, body = curl(speech, "model=whisper-1", "response_format=" + form)
    check(status == 200 and body.startswith(start) and body.strip() != "",
          "curl %s: %d %r" % (form, status, body))
status, body = curl(speech, "model=whisper-1", "stream=true")
events = [json.loads(line[6:]) for line in body.splitlines() if line.startswith("data: ")]
check(status == 200 and events and events[-1]["type"] == "transcript.text.done",
      "curl stream: %d %r" % (status, body))
status, body = curl(speech, "model=whisper-1", "language=fr")
check(status == 400 and json.loads(body)["error"]["param"] == "language",
      "curl language: %d %r" % (status, body))

sys.exit(1 if failures else 0)
