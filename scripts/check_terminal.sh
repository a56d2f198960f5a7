#!/usr/bin/env bash
# End-to-end check of the terminal channel in a real terminal: runs `kiv_service --cmd` inside a
# tmux session against the fake model server, types into it with `tmux send-keys` and reads the
# screen with `tmux capture-pane`. Checks that a line is answered, that "/cancel" and "/steer x"
# are answered at once, that Ctrl+D says "Exiting..." and ends the service with status 0, and that
# the terminal's settings (`stty -g`) are the same before and after.
#
# Everything lives in a scratch folder: the data root, and a private link to the program (the
# service writes its pid file beside the program, so a service started from the build folder is
# never disturbed). Prints one PASS/FAIL line per check; the exit status is 1 when one failed.
#
#   scripts/check_terminal.sh                  # uses build/test
#   BUILD_DIR=build/other scripts/check_terminal.sh
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build/test}"
SERVICE="$BUILD_DIR/src/app/kiv_service"
FAKE="$BUILD_DIR/tests/support/fake_openai_server"
WAIT_SECONDS="${WAIT_SECONDS:-30}"  # the longest wait for one screen text

if ! command -v tmux >/dev/null; then
  echo "tmux is missing (Debian: apt-get install tmux)" >&2
  exit 1
fi
for program in "$SERVICE" "$FAKE"; do
  if [ ! -x "$program" ]; then
    echo "$program is missing: cmake --build $BUILD_DIR --target kiv_service fake_openai_server" >&2
    exit 1
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kiv-terminal-check.XXXXXX")"
SESSION=""
SESSIONS=()
FAKE_PID=""
FAILED=0

cleanup() {
  for session in "${SESSIONS[@]}"; do tmux kill-session -t "$session" 2>/dev/null; done
  exec 3>&-  # the fake model server ends when its input closes
  if [ -n "$FAKE_PID" ]; then
    kill "$FAKE_PID" 2>/dev/null
    wait "$FAKE_PID" 2>/dev/null
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...: runs the command, prints PASS or FAIL
  local name="$1"
  shift
  if "$@"; then
    echo "PASS $name"
  else
    echo "FAIL $name"
    FAILED=1
  fi
}

screen() { tmux capture-pane -p -J -S - -t "$SESSION" 2>/dev/null; }

wait_screen() {  # wait_screen TEXT: true once TEXT is on the screen
  local deadline=$((SECONDS + WAIT_SECONDS))
  while [ "$SECONDS" -lt "$deadline" ]; do
    screen | grep -qF -- "$1" && return 0
    sleep 0.2
  done
  return 1
}

wait_file() {  # wait_file PATH: true once PATH exists and is not empty
  local deadline=$((SECONDS + WAIT_SECONDS))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ -s "$1" ] && return 0
    sleep 0.2
  done
  return 1
}

# The fake model server prints its port, then serves until its input closes (fd 3 of this script).
mkfifo "$WORK/fake.in"
"$FAKE" --max-seconds 600 <"$WORK/fake.in" >"$WORK/fake.port" 2>"$WORK/fake.err" &
FAKE_PID=$!
exec 3>"$WORK/fake.in"
if ! wait_file "$WORK/fake.port"; then
  echo "FAIL fake model server did not start: $(cat "$WORK/fake.err")"
  exit 1
fi
PORT="$(head -n 1 "$WORK/fake.port")"

# A private program folder: a hard link (a copy across file systems) and the resources beside it.
mkdir -p "$WORK/bin" "$WORK/data" "$WORK/home"
ln "$SERVICE" "$WORK/bin/kiv_service" 2>/dev/null || cp "$SERVICE" "$WORK/bin/kiv_service"
for asset in config-template.json VERSION data; do
  [ -e "$(dirname "$SERVICE")/$asset" ] && ln -s "$(realpath "$(dirname "$SERVICE")/$asset")" "$WORK/bin/$asset"
done
cat >"$WORK/data/config.json" <<EOF
{
  "web_console": false,
  "model": "gpt-4o-mini",
  "open_ai_api_key": "sk-test",
  "open_ai_api_base": "http://127.0.0.1:$PORT/v1",
  "agent_workspace": "$WORK/data/workspace",
  "kiv_lang": "en"
}
EOF

# Starts the service in a new tmux session. What runs in the pane records the terminal's settings
# before and after, and the service's exit status, under the session's name.
start_session() {
  local name="$1"
  # The pane's shell outlives a Ctrl+C (it only notes it), so it can record the exit status.
  cat >"$WORK/$name.sh" <<EOF
trap : INT
stty -g >"$WORK/$name.stty.before"
env -i PATH=/usr/bin:/bin TERM="\$TERM" HOME="$WORK/home" KIV_DATA_DIR="$WORK/data" \\
  "$WORK/bin/kiv_service" --cmd
echo \$? >"$WORK/$name.status"
stty -g >"$WORK/$name.stty.after"
echo "service ended"
EOF
  SESSION="kiv-terminal-check-$$-$name"
  SESSIONS+=("$SESSION")
  tmux new-session -d -s "$SESSION" -x 160 -y 50 "sh $WORK/$name.sh"
  tmux set-option -t "$SESSION" remain-on-exit on >/dev/null
}

same_stty() {  # same_stty NAME: the settings after the service equal those before
  wait_file "$WORK/$1.stty.after" && [ -s "$WORK/$1.stty.before" ] &&
    [ "$(cat "$WORK/$1.stty.before")" = "$(cat "$WORK/$1.stty.after")" ]
}

ended_with() {  # ended_with NAME STATUS
  wait_file "$WORK/$1.status" && [ "$(cat "$WORK/$1.status")" = "$2" ]
}

show_failure() {
  if [ "$FAILED" -eq 1 ]; then
    echo "---- screen of $SESSION ----"
    screen
    FAILED=2  # shown once
  fi
}

start_session typed
check "the prompt is shown" wait_screen "Please input your question:"
tmux send-keys -t "$SESSION" "hello" Enter
check "a typed line gets the model's answer" wait_screen "Hello from the fake"
tmux send-keys -t "$SESSION" "/cancel" Enter
check "/cancel is answered" wait_screen "Nothing to cancel."
tmux send-keys -t "$SESSION" "/steer x" Enter
check "/steer x is answered" wait_screen "No active task to steer."
tmux send-keys -t "$SESSION" C-d
check "Ctrl+D prints Exiting..." wait_screen "Exiting..."
check "Ctrl+D ends the service with status 0" ended_with typed 0
check "the pid file is removed" test ! -e "$WORK/bin/.kiv.pid"
check "terminal settings restored after Ctrl+D (stty -g equal)" same_stty typed
show_failure

# Ctrl+C while the service waits for a line: the stop signal ends it, also with status 0.
start_session interrupted
check "the prompt is shown again" wait_screen "Please input your question:"
tmux send-keys -t "$SESSION" C-c
check "Ctrl+C prints Exiting..." wait_screen "Exiting..."
check "Ctrl+C ends the service with status 0" ended_with interrupted 0
check "the pid file is removed after Ctrl+C" test ! -e "$WORK/bin/.kiv.pid"
check "terminal settings restored after Ctrl+C (stty -g equal)" same_stty interrupted
show_failure

[ "$FAILED" -eq 0 ]
