#!/usr/bin/env bash
# Every program under examples/ runs here, briefly, against the feed
# simulator, and what it prints is checked, so that the examples keep
# compiling and keep working as the library changes. An example without a
# case below fails the test: each new example adds its case.
# Usage: examples_test.sh BUILD_DIR SOURCE_DIR LIBRARY
set -euo pipefail
build=$1 src=$2
. "$src/scripts/feed.bash"

work=$(mktemp -d "${TMPDIR:-/tmp}/kvn_examples.XXXXXX")
po_pid=
cleanup() {
  feed_stop
  if [ -n "$po_pid" ]; then
    kill "$po_pid" 2>/dev/null || true
    wait "$po_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=
ran=
# check NAME CONDITION-TEXT COMMAND...: records a failed check without
# stopping, so that one run reports every broken example.
check() {
  local name=$1 what=$2
  shift 2
  if ! "$@"; then
    echo "FAIL: $name: $what" >&2
    failed="$failed $name"
  fi
}
# run NAME ARGS...: runs the example (at most 30 s, stdin empty) with its
# standard output in $work/NAME.out and its exit status in $status.
run() {
  local name=$1
  shift
  ran="$ran $name"
  status=0
  timeout 30 "$build/$name" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
  check "$name" "exit status $status; output: $(cat "$work/$name.out")" test "$status" -eq 0
}
has() { grep -Eq -- "$2" "$work/$1.out"; }

feed_start "$build/tools/kvnfeed/kvnfeed" "$work" --rate 10 --keepalive-idle 0 ||
  { echo "FAIL: kvnfeed did not start" >&2; exit 1; }
feed=127.0.0.1:$FEED_PORT

run consumer_example "$feed" demo demo KVN1 SIM0001 1
check consumer_example "no image" has consumer_example '^tag 1 SIM0001: .*10=SIM0001.*\[image has 12 fields\]$'
check consumer_example "no update" has consumer_example '^tag 1 SIM0001: 2=[0-9]+ .*\[image has 12 fields\]$'

run event_loop_example "$feed" demo demo 2 KVN1 SIM0001 SIM0002
check event_loop_example "images" has event_loop_example '^image SIM0001 last [0-9.]+$'
check event_loop_example "images" has event_loop_example '^image SIM0002 last [0-9.]+$'
check event_loop_example "no timer line" has event_loop_example '^tick: 2 of 2 images'
check event_loop_example "no updates" has event_loop_example '^done: 2 of 2 images, [1-9][0-9]* updates$'
# "quit" on its input ends it long before its time is up.
ran="$ran event_loop_example"
start=$SECONDS
echo quit | timeout 30 "$build/event_loop_example" "$feed" demo demo 25 KVN1 SIM0001 \
  >"$work/quit.out" 2>/dev/null || true
check event_loop_example "quit did not end it" test $((SECONDS - start)) -lt 20

run notify_example "$feed" demo demo 2 KVN1 SIM0002
check notify_example "thread hooks" has notify_example '^connection thread started$'
check notify_example "thread hooks" has notify_example '^connection thread stopped$'
check notify_example "no image" has notify_example '^image SIM0002: bid [0-9.]+ ask [0-9.]+$'
check notify_example "summary" has notify_example '^done: [1-9][0-9]* notifications, image yes, [1-9][0-9]* updates$'

printf '# watch list\nSIM0001\n\nSIM0003\r\nNO_SUCH_KEY\nSIM0005\n' >"$work/symbols.txt"
run bulk_example "$feed" demo demo KVN1 "$work/symbols.txt" 10
check bulk_example "master tag" has bulk_example '^requested 4 keys with master tag 1: 0$'
for key in SIM0001 SIM0003 SIM0005; do
  check bulk_example "$key" has bulk_example "^$key \(tag [0-9]+\): image of 12 fields$"
done
check bulk_example "unknown key" has bulk_example '^NO_SUCH_KEY \(tag [0-9]+\): error -53 '

run cache_example "$feed" demo demo 2 KVN1 SIM0001 SIM0004
check cache_example "pricing thread" has cache_example '^pricing: SIM0004 first mid [0-9.]+$'
check cache_example "cache size" has cache_example '^cache holds 2 records$'
for key in SIM0001 SIM0004; do
  check cache_example "$key cached" has cache_example "^$key: sequence [0-9]+ bid [0-9.]+ ask [0-9.]+ last [0-9.]+$"
done

# Run where no Level2Markets.xml is, so that the feature ranks by the default
# rules the example's own sorted book knows.
(cd "$work" && [ ! -e Level2Markets.xml ])
pushd "$work" >/dev/null
run level2_book "demo:demo@$feed" KVN1 VOD-XLON:L2 2
popd >/dev/null
check level2_book "books" has level2_book '^[1-9][0-9]* messages, [1-9][0-9]* index fields: the books agree$'

mkdir "$work/log"
run logger_demo "$work/log"
check logger_demo "log files" test -s "$work/log/logger_demo.log" -a -s "$work/log/logger_demo.log.old"

# The post office example on a bus of this run's own (a group and port
# derived from the pid, so that concurrent runs do not hear each other): the
# service answers the example's client and kvnctl, and a quit message ends it.
grp=239.78.$(($$ >> 8 & 255)).$(($$ & 255)):$((20000 + $$ % 20000))
"$build/postoffice_example" --group "$grp" serve 25 EURUSD=1.0842 GBPUSD=1.2650 \
  </dev/null >"$work/po_serve.out" 2>"$work/po_serve.err" &
po_pid=$!
for _ in $(seq 100); do
  grep -q '^serving 2 rates' "$work/po_serve.out" && break
  sleep 0.05
done
run postoffice_example --group "$grp" ask EURUSD GBPUSD NOSUCH
check postoffice_example "answers" has postoffice_example '^EURUSD=1.0842 \(from [0-9]+:rates\)$'
check postoffice_example "answers" has postoffice_example '^GBPUSD=1.2650 \(from [0-9]+:rates\)$'
check postoffice_example "unknown name" has postoffice_example '^NOSUCH unknown \(from [0-9]+:rates\)$'
timeout 30 "$build/tools/kvnctl/kvnctl" --group "$grp" --wait 2000 subs rates \
  >"$work/po_subs.out" 2>&1 || true
check postoffice_example "kvnctl subs" has po_subs '^  RATES.GET +<reply: true mt: false>$'
check postoffice_example "kvnctl subs" has po_subs '^  RATES.QUIT +<reply: false mt: true>$'
check postoffice_example "quit" timeout 30 "$build/postoffice_example" --group "$grp" quit
po_status=0
for _ in $(seq 100); do
  kill -0 "$po_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$po_pid" 2>/dev/null && kill "$po_pid"
wait "$po_pid" || po_status=$?
po_pid=
check postoffice_example "service output: $(cat "$work/po_serve.out")" \
  has po_serve '^served 3 requests, told to quit$'
check postoffice_example "service exit status $po_status: $(cat "$work/po_serve.err")" \
  test "$po_status" -eq 0

# The Python examples, where this tree built the module (Release trees):
# Debian's python3 with the module uninstalled, against the same simulator.
python_examples=
if compgen -G "$build/python/kvnrt/_kvnrt*.so" >/dev/null; then
  python_examples=1
  # runpy NAME ARGS...: as run, for examples/python/NAME.py.
  runpy() {
    local name=$1
    shift
    ran="$ran python/$name"
    status=0
    PYTHONPATH="$build/python" timeout 30 /usr/bin/python3 "$src/examples/python/$name.py" "$@" \
      </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
    check "python/$name" "exit status $status; output: $(cat "$work/$name.out" "$work/$name.err")" \
      test "$status" -eq 0
  }
  runpy watcher "demo:demo@$feed" KVN1 2 SIM0001 SIM0002
  check python/watcher "connection" has watcher '^connection: CONNECTED$'
  check python/watcher "images" has watcher '^image SIM0001: bid [0-9.]+ ask [0-9.]+ last [0-9.]+$'
  check python/watcher "updates" has watcher '^SIM0002: bid [0-9.]+ x [0-9]+  ask [0-9.]+$'
  check python/watcher "records" has watcher '^SIM0001: [1-9][0-9]* messages, sequence [0-9]+, 12 fields$'

  runpy async_consumer "demo:demo@$feed" KVN1 2 SIM0001 SIM0002 SIM0003
  check python/async_consumer "timer task" has async_consumer '^tick 2: [0-9]+ updates so far$'
  check python/async_consumer "mids" has async_consumer '^SIM0003 mid [0-9.]+$'
  check python/async_consumer "summary" has async_consumer '^done: [1-9][0-9]* updates$'

  pushd "$work" >/dev/null
  runpy book_printer "demo:demo@$feed" KVN1 VOD-XLON:L2 2 3
  popd >/dev/null
  check python/book_printer "book" has book_printer '^VOD-XLON:L2: [0-9]+ bids, [0-9]+ asks after [1-9][0-9]* messages$'
  check python/book_printer "levels" has book_printer '^ +[0-9]+ @ [0-9.]+ +\| +[0-9]+ @ [0-9.]+ *$'
  check python/book_printer "in step" has book_printer '^book in step$'
fi

for f in "$src"/examples/*.cpp; do
  name=$(basename "$f" .cpp)
  case " $ran " in *" $name "*) ;; *)
    echo "FAIL: $name has no case in $0" >&2
    failed="$failed $name"
    ;;
  esac
done
if [ -n "$python_examples" ]; then
  for f in "$src"/examples/python/*.py; do
    name=python/$(basename "$f" .py)
    case " $ran " in *" $name "*) ;; *)
      echo "FAIL: $name has no case in $0" >&2
      failed="$failed $name"
      ;;
    esac
  done
fi
if [ -n "$failed" ]; then
  echo "failed:$failed" >&2
  exit 1
fi
echo PASS
