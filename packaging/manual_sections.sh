#!/usr/bin/env bash
# Writes the help2man include file of the vocanta manual page: every command's own --help,
# then the ENVIRONMENT, FILES and EXAMPLES sections.
# Usage: packaging/manual_sections.sh VOCANTA_PROGRAM OUTPUT
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ $# -ne 2 ]; then
  echo "Usage: packaging/manual_sections.sh VOCANTA_PROGRAM OUTPUT"
  echo "Writes the help2man include file (commands, environment, files, examples) to OUTPUT."
  [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
program="$1"
output="$2"

# Text as roff shows it literally: backslashes doubled, a leading dot or quote escaped.
literal() { sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"; }

{
  echo "[COMMANDS]"
  for command in transcribe status models notes export delete stop api-key; do
    echo ".SS \"vocanta $command\""
    echo ".nf"
    "$program" "$command" --help | literal
    echo ".fi"
  done
  cat <<'SECTIONS'
[ENVIRONMENT]
.TP
.B QUENLO_LOCAL_PORT
The service's port on 127.0.0.1 (default 17863).
.TP
.B XDG_CONFIG_HOME
Where the token from pairing is kept (default ~/.config).
.TP
.B XDG_STATE_HOME
Where the records of started inputs and of a service vocanta started are kept
(default ~/.local/state).
.TP
.BR LC_ALL ", " LC_MESSAGES ", " LANG
The first one set chooses the language of the service's messages: a Chinese locale
(zh...) shows them as the service writes them, any other in English.
.TP
.B TMPDIR
Where recordings converted to FLAC are written while they are uploaded.
[FILES]
.TP
.I $XDG_CONFIG_HOME/vocanta/tokens.json
The tokens given by pairing, one per port (0600, never printed).
.TP
.I $XDG_STATE_HOME/vocanta/inputs/
One record per input whose upload or transcription was started, so that a second run
resumes it.
.TP
.I $XDG_STATE_HOME/vocanta/service-PORT.json
The service vocanta started in the background, which vocanta stop ends.
[EXAMPLES]
.TP
.B vocanta transcribe \-\-model turbo talk.m4a
Writes talk.srt beside talk.m4a.
.TP
.B vocanta transcribe \-f srt \-f txt *.mp3 \-\-output subtitles/
Every recording's subtitles and text into the folder subtitles (made when missing).
.TP
.B vocanta transcribe memo.opus \-f txt \- | less
A phone recording, converted to FLAC first, its text on standard output.
.TP
.B vocanta transcribe https://example.org/feed.xml \-\-episode latest \-\-title Monday
The newest episode of a podcast feed.
.TP
.B vocanta export latest \-f vtt \-o talk.vtt
The note made last, as WebVTT.
.TP
.B vocanta delete \-\-failed
Every failed note, listed before it goes.
SECTIONS
} > "$output"
