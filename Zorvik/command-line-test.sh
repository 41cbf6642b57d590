#!/usr/bin/env bash
# The command line from outside: help per role, and each wrong argument named with exit status 2.
set -u
zorvik=$1
failures=0
# expect STATUS TEXT ARGS...: the exit status and a text in standard output or error.
expect() {
  local status=$1 text=$2; shift 2
  local out rc
  out=$(DISPLAY= "$zorvik" "$@" 2>&1); rc=$?
  if [ "$rc" -ne "$status" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: zorvik $* -> exit $rc (expected $status with \"$text\")"; echo "$out" | head -n 8
    failures=$((failures + 1))
  fi
}
expect 0 "usage: zorvik host" host --help
expect 0 "--approve-known-only" host --help
expect 0 "(default: \$DISPLAY)" host --help
expect 0 "--sessions N" host --help
expect 0 "usage: zorvik viewer" viewer --help
expect 0 "--code CODE" viewer --help
# The refused local-network route is not offered.
if DISPLAY= "$zorvik" viewer --help 2>&1 | grep -qF -- "--direct"; then echo "FAIL: zorvik viewer --help offers --direct"; failures=$((failures + 1)); fi
expect 0 "usage: zorvik <command>" --help
expect 2 "zorvik: no X display; the application needs one (zorvik --help lists the commands)"
expect 2 "zorvik: no X display; the application needs one" app
expect 0 "usage: zorvik app" app --help
expect 0 "--quit-after SECONDS" app --help
expect 0 "  app  " --help
expect 2 "zorvik app: unknown option \"--bogus\"" app --bogus
expect 2 "unknown command \"frobnicate\"" frobnicate
expect 2 "zorvik host: unknown option \"--bogus\"" host --bogus
expect 2 "--window expects WIDTHxHEIGHT within 32...8192, not \"10x10\"" viewer --code 1234567890 --window 10x10 --headless
expect 2 "--window expects WIDTHxHEIGHT within 32...8192, not \"1280x\"" viewer --code 1234567890 --window 1280x --headless
expect 2 "Run \"zorvik host --help\"" host --bogus
expect 2 "zorvik host: unexpected argument \"extra\"" host extra
expect 2 "--sessions expects a whole number from 1 to 1000000, not \"0\"" host --display :1 --services https://127.0.0.1:1 --sessions 0
expect 2 "--display is given twice" host --display :1 --display :2
expect 2 "no X display" host --services https://127.0.0.1:1
expect 2 "--services must be an https address, not \"http://example.com\"" host --display :1 --services http://example.com
expect 1 "the X display :65123 cannot be opened" host --display :65123 --services https://127.0.0.1:1
expect 2 "zorvik viewer: --code needs a value (CODE)" viewer --code
expect 2 "name exactly one of --code CODE, --account, --windows-link FILE or --windows-room FILE" viewer --code 1234567890 --account
# The Windows routes exclude each other and the other routes.
expect 2 "name exactly one of" viewer --windows-link link.txt --windows-room room.json
expect 2 "name exactly one of" viewer --windows-link link.txt --code 1234567890
expect 2 "name exactly one of" viewer --windows-room room.json --account
expect 2 "name exactly one of" viewer --windows-link link.txt --direct 10.0.0.2
expect 2 "name exactly one of" viewer
expect 2 "--code expects the digits the host printed, not \"12x\"" viewer --code 12x
# A code is ten digits: a shorter or longer one is refused at once.
expect 2 "--code expects the 10 digits the host printed; \"123456789\" has 9" viewer --code 123456789
expect 2 "--code expects the 10 digits the host printed; \"12345678901\" has 11" viewer --code 12345678901
expect 2 "--seconds expects seconds from 1 to 86400, not \"soon\"" viewer --code 1234567890 --seconds soon
expect 2 "--host goes with --account" viewer --code 1234567890 --host studio
expect 2 "--stamp-log goes with --session-check" viewer --code 1234567890 --stamp-log /tmp/stamps.txt
expect 2 "--stats takes no value" viewer --code 1234567890 --stats=yes
expect 2 "zorvik account" account
# Asked for, help and the version are answers, not errors.
expect 0 "usage: zorvik account login" account --help
expect 0 "usage: zorvik account login" account help
expect 0 "devices       the account's devices" account -h
expect 0 "usage: zorvik account login" account login --help
expect 0 "usage: zorvik <command>" help
expect 0 "zorvik 0.1.0" --version
expect 0 "zorvik 0.1.0" version
if DISPLAY= "$zorvik" account --help 2>&1 >/dev/null | grep -q .; then echo "FAIL: zorvik account --help writes to standard error"; failures=$((failures + 1)); fi
expect 0 "--stream webrtc|channels|udp|tcp" viewer --help
expect 0 "(default: webrtc)" viewer --help
expect 2 "--stream expects webrtc, channels, udp or tcp, not \"quic\"" viewer --code 1234567890 --stream quic
expect 2 "--stream expects webrtc, channels, udp or tcp, not \"UDP\"" viewer --code 1234567890 --stream UDP
expect 2 "zorvik viewer: --stream needs a value (webrtc|channels|udp|tcp)" viewer --code 1234567890 --stream
expect 0 "\"folder\"" host --help
# The local-network route is a stand-in: it says so and fails rather than waiting for a host.
expect 1 "direct connections on the local network are not supported here yet" viewer --direct 192.0.2.1:5900
expect 2 "zorvik viewer: --direct needs a value (HOST[:PORT])" viewer --direct
expect 0 "usage: zorvik displays" displays --help
expect 2 "zorvik displays: no X display" displays
expect 0 "usage: zorvik recovery status" recovery --help
expect 0 "  recovery  " --help
expect 2 "zorvik recovery: unexpected arguments" recovery set-endpoint example.org
# A dead code service is named, not mistaken for a wrong code.
expect 1 "cannot reach the code service at https://127.0.0.1:1/direct" viewer --code 1234567890 --services https://127.0.0.1:1 --headless --seconds 5
# A code service that answers with a refusal of its own (a fixture HTTPS server that answers every request with
# HTTP 503): its status and error word stand behind a sentence, told apart from a dead service and a wrong code.
fixture=$(mktemp -d)
if openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$fixture/key.pem" \
     -out "$fixture/cert.pem" -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1; then
  python3 - "$fixture" > "$fixture/port" 2> "$fixture/server.log" <<'PY' &
import http.server, json, ssl, sys
class Refusing(http.server.BaseHTTPRequestHandler):
    def refuse(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length: self.rfile.read(length)
        body = json.dumps({"error": "service_unavailable"}).encode()
        self.send_response(503)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = refuse
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Refusing)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1] + "/cert.pem", sys.argv[1] + "/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
  serverPid=$!
  for _ in $(seq 1 100); do [ -s "$fixture/port" ] && break; sleep 0.1; done
  if [ -s "$fixture/port" ]; then
    export ZORVIK_SERVICE_CA_FILE=$fixture/cert.pem
    expect 1 "ending the session: the code service refused the request (it answered HTTP 503 · service_unavailable)" \
      viewer --code 1234567890 --services "https://127.0.0.1:$(tr -d '\n' < "$fixture/port")" --state "$fixture/state" --headless --seconds 5
    unset ZORVIK_SERVICE_CA_FILE
  else
    echo "FAIL: the refusing code service did not start"; cat "$fixture/server.log"; failures=$((failures + 1))
  fi
  kill "$serverPid" 2>/dev/null; wait "$serverPid" 2>/dev/null
else
  echo "FAIL: openssl made no certificate for the refusing code service"; failures=$((failures + 1))
fi
rm -rf "$fixture"
# With a window, the failure stays on screen: a scripted run (--session-check) closes it 3 s after the end.
work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfbPid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
if [ -s "$work/display" ]; then
  "$zorvik" viewer --code 1234567890 --services https://127.0.0.1:1 --state "$work/state" \
    --display ":$(tr -d '\n' < "$work/display")" --session-check > "$work/viewer.log" 2>&1 &
  viewerPid=$!
  for _ in $(seq 1 300); do grep -q "Session summary" "$work/viewer.log" && break; sleep 0.05; done
  summaryAt=$(date +%s%N)
  for _ in $(seq 1 300); do kill -0 "$viewerPid" 2>/dev/null || break; sleep 0.05; done
  ms=$(( ($(date +%s%N) - summaryAt) / 1000000 ))
  wait "$viewerPid"; rc=$?
  if [ "$rc" -ne 1 ] || ! grep -q "ending the session: cannot reach the code service" "$work/viewer.log" ||
     [ "$ms" -lt 2500 ] || [ "$ms" -gt 10000 ]; then
    echo "FAIL: a windowed viewer's failure: exit $rc, $ms ms after its summary (expected 1, about 3 s)"
    head -n 8 "$work/viewer.log"
    failures=$((failures + 1))
  fi
  # On a terminal only the command's own lines show (no library notice, no Qt message; Qt warns of an unset
  # XDG_RUNTIME_DIR), then its summary.
  if command -v script >/dev/null; then
    env -u XDG_RUNTIME_DIR script -qfec "'$zorvik' viewer --code 1234567890 --services https://127.0.0.1:1 --state '$work/tty-state' --display ':$(tr -d '\n' < "$work/display")' --session-check" /dev/null < /dev/null > "$work/tty.log" 2>&1
    strays=$(tr -d '\r' < "$work/tty.log" | grep -v -e '^viewer: ' -e '^Session summary$' -e '^  ' -e '^$')
    if [ -n "$strays" ] || ! grep -q "^viewer: ending the session: cannot reach the code service" "$work/tty.log"; then
      echo "FAIL: a viewer on a terminal printed more than its own lines:"; echo "$strays" | head -n 8
      failures=$((failures + 1))
    fi
    # Its first status is the code's check, not an end of a session that never ran.
    first=$(tr -d '\r' < "$work/tty.log" | grep -m1 '^viewer: status: ')
    if [ "$first" != "viewer: status: 연결 코드 확인 중…" ]; then
      echo "FAIL: the terminal viewer's first status is \"$first\""; failures=$((failures + 1))
    fi
  else
    echo "FAIL: script (bsdutils) is not installed for the terminal case"; failures=$((failures + 1))
  fi
else
  echo "FAIL: Xvfb did not start for the windowed case"; failures=$((failures + 1))
fi
kill "$xvfbPid" 2>/dev/null; wait "$xvfbPid" 2>/dev/null
rm -rf "$work"
[ "$failures" -eq 0 ] && echo "all command-line cases passed"
[ "$failures" -eq 0 ]
