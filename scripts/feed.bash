# Starting and stopping the feed simulator from a shell script (the demo and
# the script tests). Source it, then:
#   feed_start KVNFEED DIR [OPTION]...   starts KVNFEED --port 0 OPTION... in a
#       process group of its own, output in DIR/feed.out and DIR/feed.err;
#       sets FEED_PID and FEED_PORT once it listens. Fails, telling why on
#       stderr, when it does not listen within five seconds.
#   feed_stop                            ends the simulator's group and reaps it
#       (nothing when none runs); call it from an EXIT trap.
FEED_PID=
FEED_PORT=

feed_start() {
  local feed=$1 dir=$2
  shift 2
  # The output file exists before the job's shell opens it: it is read below
  # as soon as the job is started.
  : >"$dir/feed.out"
  # Background jobs get their own process group.
  set -m
  "$feed" --port 0 "$@" >"$dir/feed.out" 2>"$dir/feed.err" &
  FEED_PID=$!
  set +m
  FEED_PORT=
  local _
  for _ in $(seq 100); do
    FEED_PORT=$(sed -n 's/^kvnfeed listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/feed.out")
    [ -n "$FEED_PORT" ] && return 0
    kill -0 "$FEED_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "the feed simulator did not start:" >&2
  cat "$dir/feed.err" >&2
  return 1
}

feed_stop() {
  if [ -n "$FEED_PID" ]; then
    kill -TERM -- "-$FEED_PID" 2>/dev/null || true
    wait "$FEED_PID" 2>/dev/null || true
    FEED_PID=
  fi
}
