// The simulator's commands: control lines parsed and answered, commands
// applied on the loop thread, and the control socket.
#include "feed_sim_impl.h"

#include <tavo/private/rt_msg_types>
#include <tavo/rt_fields>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>

namespace KVN {
namespace kvnfeed {

namespace {

// kMaxTickCommand bounds the rounds one tick command may make; kMaxControlLine bounds the
// unterminated text a control client may leave buffered.
const long long kMaxTickCommand = 100000;
const size_t kMaxControlLine = 4096;

}  // namespace

// ---- Control lines ------------------------------------------------------------

namespace {

// Tells parse_command how many words to accept and where to put them: numbers in number, words in
// text and text2, on/off in flag.
enum ArgKind {
  NO_ARGS,
  OPT_NUMBER,
  NUMBER,
  CODE_REASON,
  NAME,
  ON_OFF,
  BOMB_ARGS,
  BLAST_ARGS,
  RATE_ARG,
  SVC_KEY
};

// One row per command; the table's order is the order shown by help and command_help.
struct CommandSpec {
  const char* name;
  SimCommand::Op op;
  ArgKind args;
  const char* syntax;
  const char* help;
};

const CommandSpec kCommands[] = {
    {"reconnect", SimCommand::RECONNECT, NUMBER, "reconnect SECONDS",
     "send \"RECONNECT\" with the delay as its error code"},
    {"kill", SimCommand::KILL, CODE_REASON, "kill [CODE [REASON]]",
     "send \"KILL\" (the client process exits)"},
    {"terminate", SimCommand::TERMINATE, CODE_REASON, "terminate [CODE [REASON]]",
     "send \"TERMINATE\""},
    {"service-enable", SimCommand::SERVICE_ENABLE, NAME, "service-enable SERVICE",
     "bring a service up and send \"SERVICE_ENABLE\""},
    {"service-disable", SimCommand::SERVICE_DISABLE, NAME, "service-disable SERVICE",
     "refuse new requests for a service and send \"SERVICE_DISABLE\""},
    {"service-disconnect", SimCommand::SERVICE_DISCONNECT, NAME, "service-disconnect SERVICE",
     "end a service's streams and send \"SERVICE_DISCONNECT\""},
    {"silent", SimCommand::SILENT, ON_OFF, "silent on|off", "send nothing at all"},
    {"reading", SimCommand::READING, ON_OFF, "reading on|off", "read from the client or not"},
    {"no-init", SimCommand::NO_INIT, ON_OFF, "no-init on|off",
     "never send the init message to new connections"},
    {"drop-mid-block", SimCommand::DROP_MID_BLOCK, NO_ARGS, "drop-mid-block",
     "send half a block, then close"},
    {"send-unknown-type", SimCommand::UNKNOWN_TYPE, NO_ARGS, "send-unknown-type",
     "send a message of type 'X'"},
    {"send-bad-body", SimCommand::BAD_BODY, NO_ARGS, "send-bad-body",
     "send an 'R' message whose body does not decode"},
    {"send-bad-block", SimCommand::BAD_BLOCK, NO_ARGS, "send-bad-block",
     "send a compressed block that fails to inflate"},
    {"send-bomb", SimCommand::BOMB, BOMB_ARGS, "send-bomb [BYTES] [dense|empty]",
     "send a decompression bomb inflating to BYTES (default 16 MiB, at most 1 GiB) on a "
     "compressed connection; dense: one block inflating to over 1 MiB, on an uncompressed one; "
     "empty: zeros alone, BYTES / 4 empty messages of kind 0"},
    {"keepalive", SimCommand::KEEPALIVE, NO_ARGS, "keepalive", "send a keepalive request now"},
    {"split-header", SimCommand::SPLIT_HEADER, NO_ARGS, "split-header",
     "send a keepalive request with its message header cut across two blocks 50 ms apart"},
    {"drop", SimCommand::DROP, NO_ARGS, "drop", "close the connection"},
    {"tick", SimCommand::TICK, OPT_NUMBER, "tick [ROUNDS]",
     "move every watched instrument now and send the updates"},
    {"rate", SimCommand::RATE, RATE_ARG, "rate PER_SECOND",
     "updates per second of each watched instrument (0: none)"},
    {"blast", SimCommand::BLAST, BLAST_ARGS, "blast COUNT [RATE]",
     "build COUNT updates for the watched instruments ahead, then write them at RATE per second "
     "(default 0: as fast as the socket takes them)"},
    {"image", SimCommand::IMAGE, SVC_KEY, "image SERVICE KEY",
     "the current image of a record: key=KEY FID=VALUE..."},
    {"orders", SimCommand::ORDERS, SVC_KEY, "orders SERVICE KEY",
     "the resting orders of a Level 2 book, one word per order and side: "
     "bid|ask:CODE:PRICE:SIZE (PRICE - when the order has none), in order code order"},
    {"stats", SimCommand::STATS, NO_ARGS, "stats", "the counters"},
    {"connections", SimCommand::CONNECTIONS, NO_ARGS, "connections",
     "ids of the open connections, '*' marking the logged-in ones"},
    {"port", SimCommand::PORT, NO_ARGS, "port", "the feed port and the control port"},
    {"help", SimCommand::HELP, NO_ARGS, "help", "the command names"},
};

// The name used when logging a command event, or "?" for an op that is in no row.
const char* command_name(SimCommand::Op op) {
  for (const CommandSpec& s : kCommands)
    if (s.op == op) return s.name;
  return "?";
}

// The whole string must be a base-10 integer: "12x" and "" fail, and errno catches values out of
// range for long long.
bool parse_long(const std::string& s, long long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long x = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *v = x;
  return true;
}

// Splits on any whitespace; a blank line gives no words.
std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

// cmd is reset first so that no field of an earlier parse survives. "@3 drop" sets conn 3; a lone
// "@" is not taken as a prefix and is reported as an unknown command.
bool parse_command(const std::string& line, SimCommand* cmd, std::string* error) {
  std::vector<std::string> w = split_words(line);
  *cmd = SimCommand();
  if (!w.empty() && w[0].size() > 1 && w[0][0] == '@') {
    long long id = 0;
    // Ids run from 1 to the largest int, so they fit the int field; conn 0 means every logged-in
    // connection.
    if (!parse_long(w[0].substr(1), &id) || id < 1 || id > 0x7FFFFFFF) {
      *error = "bad connection id " + w[0];
      return false;
    }
    cmd->conn = static_cast<int>(id);
    w.erase(w.begin());
  }
  if (w.empty()) {
    *error = "empty command";
    return false;
  }
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& s : kCommands)
    if (w[0] == s.name) spec = &s;
  if (spec == nullptr) {
    *error = "unknown command " + w[0];
    return false;
  }
  cmd->op = spec->op;
  const size_t nargs = w.size() - 1;
  bool ok = true;
  switch (spec->args) {
    case NO_ARGS:
      ok = nargs == 0;
      break;
    case OPT_NUMBER:
      // A bare "tick" makes one round.
      cmd->number = 1;
      ok = nargs == 0 || (nargs == 1 && parse_long(w[1], &cmd->number));
      break;
    case NUMBER:
      ok = nargs == 1 && parse_long(w[1], &cmd->number);
      break;
    case CODE_REASON:
      // The code is optional; words from the third on are joined with single spaces: "kill 3 gone
      // away" gives number 3 and text "gone away".
      ok = nargs == 0 || parse_long(w[1], &cmd->number);
      for (size_t i = 2; i < w.size(); ++i) cmd->text += (i > 2 ? " " : "") + w[i];
      break;
    case NAME:
      ok = nargs == 1;
      if (ok) cmd->text = w[1];
      break;
    case ON_OFF:
      ok = nargs == 1 && (w[1] == "on" || w[1] == "off");
      cmd->flag = ok && w[1] == "on";
      break;
    case BOMB_ARGS:
      // Defaults to 16 MiB; words may come in any order and a later number replaces an earlier
      // one. The 1 GiB ceiling is checked in apply.
      cmd->number = 16 << 20;
      for (size_t i = 1; i < w.size() && ok; ++i) {
        if (w[i] == "dense")
          cmd->flag = true;
        else if (w[i] == "empty")
          cmd->text = w[i];
        else
          ok = parse_long(w[i], &cmd->number) && cmd->number > 0;
      }
      break;
    case BLAST_ARGS: {
      // The count must lie in 1..MAX_BLAST; the rate defaults to "0" and is kept as text, which
      // apply parses again.
      ok = (nargs == 1 || nargs == 2) && parse_long(w[1], &cmd->number) && cmd->number > 0 &&
           static_cast<unsigned long long>(cmd->number) <= FeedSimulator::MAX_BLAST;
      cmd->text = "0";
      if (ok && nargs == 2) {
        char* end = nullptr;
        const double r = strtod(w[2].c_str(), &end);
        // strtod must take the whole word; a negative rate, infinity and NaN (which fails r >= 0)
        // are refused.
        ok = *end == '\0' && r >= 0 && std::isfinite(r);
        cmd->text = w[2];
      }
      break;
    }
    case RATE_ARG: {
      ok = nargs == 1;
      if (ok) {
        char* end = nullptr;
        const double r = strtod(w[1].c_str(), &end);
        ok = *end == '\0' && r >= 0 && std::isfinite(r);
        cmd->text = w[1];
      }
      break;
    }
    case SVC_KEY:
      ok = nargs == 2;
      if (ok) {
        cmd->text = w[1];
        cmd->text2 = w[2];
      }
      break;
  }
  if (!ok) {
    *error = std::string("usage: ") + spec->syntax;
    return false;
  }
  return true;
}

std::string command_help() {
  std::ostringstream os;
  os << "Commands (one per line; \"@ID \" ahead of a command makes it act on connection ID "
        "only, else on every logged-in connection):\n";
  for (const CommandSpec& s : kCommands) {
    os << "  " << s.syntax;
    // Pads each syntax shorter than 28 characters with spaces up to that column.
    for (size_t n = strlen(s.syntax); n < 28; ++n) os << ' ';
    os << s.help << "\n";
  }
  return os.str();
}

// ---- Commands ---------------------------------------------------------------------

void FeedSimulator::Impl::take_pending() {
  // The queue is swapped out under the lock and run without it: start_blast takes owner.m_mutex, a
  // std::mutex, itself, so apply must run with it released.
  std::deque<std::shared_ptr<Pending>> work;
  {
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    work.swap(pending);
  }
  for (auto& p : work) {
    std::string why;
    const int r = apply(p->cmd, &why);
    // Each result is published under the lock, so a thread waiting on m_cv sees result and why
    // together with done.
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    p->result = r;
    p->why = why;
    p->done = true;
  }
  // One notification for the whole batch, only when something was run.
  if (!work.empty()) {
    std::lock_guard<std::mutex> lk(owner.m_mutex);
    owner.m_cv.notify_all();
  }
}

// With a connection id it acts on that connection whatever its login or closing state, and returns
// 1 or -1 when the id is unknown; otherwise it acts on every open, logged-in connection that is
// not closing and returns how many, possibly 0.
int FeedSimulator::Impl::for_targets(const SimCommand& cmd, std::string* why,
                                     const std::function<void(Conn&)>& act) {
  if (cmd.conn > 0) {
    Conn* c = find(cmd.conn);
    if (c == nullptr) {
      *why = "no connection " + std::to_string(cmd.conn);
      return -1;
    }
    event(*c, SimEvent::COMMAND, command_name(cmd.op));
    act(*c);
    return 1;
  }
  int n = 0;
  for (auto& c : conns) {
    if (c->sock == SYS_INVALID_SOCKET || !c->logged_in || c->closing) continue;
    event(*c, SimEvent::COMMAND, command_name(cmd.op));
    act(*c);
    ++n;
  }
  return n;
}

// services pairs a name with its enabled flag. The flag is set for the service as a whole before
// any message is sent, and both disable and disconnect clear it.
int FeedSimulator::Impl::service_command(const SimCommand& cmd, std::string* why) {
  auto s = std::find_if(services.begin(), services.end(),
                        [&](const std::pair<std::string, bool>& x) { return x.first == cmd.text; });
  if (s == services.end()) {
    *why = "no service " + cmd.text;
    return -1;
  }
  const char* key = cmd.op == SimCommand::SERVICE_ENABLE    ? "SERVICE_ENABLE"
                    : cmd.op == SimCommand::SERVICE_DISABLE ? "SERVICE_DISABLE"
                                                            : "SERVICE_DISCONNECT";
  s->second = cmd.op == SimCommand::SERVICE_ENABLE;
  RT_Message m;
  m.set_key(key);
  m.append(FIDS::SERVICE_NAME, cmd.text.c_str());
  return for_targets(cmd, why, [&](Conn& c) {
    if (cmd.op == SimCommand::SERVICE_DISCONNECT) {
      // Disconnect also drops this connection's watches of the service, so rounds stop updating
      // them, and ends its capture replays there.
      for (auto w = c.watches.begin(); w != c.watches.end();)
        w = w->second->service == cmd.text ? c.watches.erase(w) : std::next(w);
      if (capture) capture->end_service(c.id, cmd.text);
    }
    send(c, RT_RESP_MSG, m);
  });
}

// Compresses one message header stating the largest body, followed by zeros, as a zlib stream of
// its own at level 9, then splits it into compressed blocks; refused once the connection has begun
// compressing.
bool FeedSimulator::Impl::dense_bomb(Conn& c, size_t bytes, std::string* why) {
  if (c.deflate_started || c.writer.compressing()) {
    *why = "a dense bomb needs a connection that has not started a deflate stream";
    return false;
  }
  // A zlib stream of its own is what the client's inflater expects: its
  // first compressed block starts one.
  z_stream zs = z_stream();
  if (deflateInit(&zs, 9) != Z_OK) {
    *why = "deflateInit failed";
    return false;
  }
  std::vector<unsigned char> zeros(1 << 20, 0);
  std::vector<unsigned char> header(RT_MSG_HEADER_SIZE);
  put_message_header(header.data(), RT_RESP_MSG, RT_MAX_MSG_BODY);
  std::string out;
  unsigned char buf[1 << 16];
  // Feeds the input and drains output until deflate leaves room unused in buf, which means it has
  // nothing more to emit for this input.
  auto pump = [&](const unsigned char* in, size_t n, int flush) {
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  pump(header.data(), header.size(), Z_NO_FLUSH);
  // bytes counts the header too: asking for 16 MiB gives the header plus 16 MiB less the header in
  // zeros; a size not above the header gives the header alone.
  for (size_t left = bytes > header.size() ? bytes - header.size() : 0; left > 0;) {
    const size_t n = std::min(left, zeros.size());
    pump(zeros.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // The sync flush pushes out everything still held in deflate and ends on a byte boundary,
  // without ending the stream.
  pump(nullptr, 0, Z_SYNC_FLUSH);
  deflateEnd(&zs);
  // Each piece holds at most STREAM_MAX_BLOCK_PAYLOAD bytes, the last one the remainder.
  for (size_t pos = 0; pos < out.size(); pos += STREAM_MAX_BLOCK_PAYLOAD) {
    const size_t n = std::min<size_t>(STREAM_MAX_BLOCK_PAYLOAD, out.size() - pos);
    inject_block(c, out.data() + pos, static_cast<unsigned>(n), true);
  }
  return true;
}

// Runs a command on the loop thread: a count of connections or 0 on success, -1 with the reason in
// why. The query commands are answered by execute and are refused here.
int FeedSimulator::Impl::apply(const SimCommand& cmd, std::string* why) {
  switch (cmd.op) {
    case SimCommand::RECONNECT:
      return for_targets(cmd, why, [&](Conn& c) {
        // The delay in seconds travels as the message's error code.
        send(c, RT_CTRL_MSG,
             control_message("RECONNECT", static_cast<int>(cmd.number), "Reconnect requested"));
      });
    case SimCommand::KILL:
      return for_targets(cmd, why, [&](Conn& c) {
        send(c, RT_CTRL_MSG, control_message("KILL", static_cast<int>(cmd.number), cmd.text));
      });
    case SimCommand::TERMINATE:
      return for_targets(cmd, why, [&](Conn& c) {
        // TERMINATE goes out as a response message, while KILL and RECONNECT go as control
        // messages.
        send(c, RT_RESP_MSG, control_message("TERMINATE", static_cast<int>(cmd.number), cmd.text));
      });
    case SimCommand::SERVICE_ENABLE:
    case SimCommand::SERVICE_DISABLE:
    case SimCommand::SERVICE_DISCONNECT:
      return service_command(cmd, why);
    case SimCommand::SILENT:
    case SimCommand::READING: {
      // "reading on" means the connection is read, stored inverted in no_read: "reading off" gives
      // on = true, so no_read becomes true.
      const bool on = cmd.op == SimCommand::SILENT ? cmd.flag : !cmd.flag;
      bool& global = cmd.op == SimCommand::SILENT ? silent : no_read;
      // With an id only that connection's flag changes and the global one is left as it was;
      // without, the global flag and every open connection's flag change, logged in or not.
      if (cmd.conn > 0) {
        Conn* c = find(cmd.conn);
        if (c == nullptr) {
          *why = "no connection " + std::to_string(cmd.conn);
          return -1;
        }
        (cmd.op == SimCommand::SILENT ? c->silent : c->no_read) = on;
        event(*c, SimEvent::COMMAND, command_name(cmd.op));
        return 1;
      }
      global = on;
      int n = 0;
      for (auto& c : conns) {
        if (c->sock == SYS_INVALID_SOCKET) continue;
        (cmd.op == SimCommand::SILENT ? c->silent : c->no_read) = on;
        ++n;
      }
      return n;
    }
    case SimCommand::NO_INIT:
      // Acts on no connection now, so the count returned is 0.
      no_init = cmd.flag;
      return 0;
    case SimCommand::DROP_MID_BLOCK:
      return for_targets(cmd, why, [&](Conn& c) {
        // A block header promising 100 bytes, 10 of them, and the end.
        static const unsigned char part[10] = {'R', 0, 0, 20, 0, 0, 0, 1, 0, 0x66};
        // Cut first so that what is already queued goes out whole ahead of the broken block.
        cut(c);
        unsigned char* p = c.writer.output().reserve_write(STREAM_BLOCK_HEADER_SIZE + sizeof part);
        put_block_header(p, 100, false);
        memcpy(p + STREAM_BLOCK_HEADER_SIZE, part, sizeof part);
        c.writer.output().commit_write(STREAM_BLOCK_HEADER_SIZE + sizeof part);
        begin_close(c, "dropped in the middle of a block", now_ms());
      });
    case SimCommand::UNKNOWN_TYPE:
      return for_targets(cmd, why, [&](Conn& c) {
        RT_Message m;
        m.set_key("UNKNOWN");
        send(c, 'X', m);
      });
    case SimCommand::BAD_BODY:
      return for_targets(cmd, why, [&](Conn& c) {
        // Tag 1, no flags, format byte, then a key length running far past
        // the end of the body.
        static const unsigned char body[] = {0, 0, 0, 1, 0, 0x66, 0x7F, 0xFF, 'A'};
        // append_raw takes the body as it is, so a sound message header frames a body that cannot
        // be decoded.
        if (can_send(c) && c.writer.append_raw(RT_RESP_MSG, body, sizeof body) == 0)
          ++delta.messages_sent;
      });
    case SimCommand::BAD_BLOCK:
      return for_targets(cmd, why, [&](Conn& c) {
        // 0xFF fails either way: as the first byte of a zlib stream it names
        // no compression method, inside one it starts a final block of the
        // reserved type 3.
        static const unsigned char junk[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (can_send(c)) inject_block(c, junk, sizeof junk, true);
      });
    case SimCommand::BOMB: {
      // Accepts sizes from 1 byte to 1 GiB.
      if (cmd.number <= 0 || cmd.number > (1ll << 30)) {
        *why = "bomb size out of range";
        return -1;
      }
      // Empty messages: whole message headers of zeros, nothing else.
      const bool empty = cmd.text == "empty";
      // For an empty bomb the size is rounded down to a whole number of message headers; a size
      // below one header becomes 0 and is refused below.
      const size_t bytes = static_cast<size_t>(cmd.number) / (empty ? RT_MSG_HEADER_SIZE : 1) *
                           (empty ? RT_MSG_HEADER_SIZE : 1);
      if (bytes == 0 || (empty && cmd.flag)) {
        *why = "an empty bomb is not dense and holds at least one message";
        return -1;
      }
      bool failed = false;
      // One failing target makes the whole command answer -1, even if others got their bomb.
      const int n = for_targets(cmd, why, [&](Conn& c) {
        if (!can_send(c)) return;
        if (c.blasting) {
          *why = "a bomb cannot follow a running blast";
          failed = true;
          return;
        }
        if (cmd.flag) {
          failed = !dense_bomb(c, bytes, why) || failed;
          return;
        }
        if (!c.writer.compressing()) {
          // Uncompressed, the zeros would go out as they are.
          *why = "a bomb needs a compressed connection (or dense)";
          failed = true;
          return;
        }
        // A header stating the largest body, then zeros, cut into blocks a
        // mebibyte at a time so that the simulator's own memory stays small.
        DynBuffer& p = c.writer.pending_messages();
        if (!empty) {
          put_message_header(p.reserve_write(RT_MSG_HEADER_SIZE), RT_RESP_MSG, RT_MAX_MSG_BODY);
          p.commit_write(RT_MSG_HEADER_SIZE);
        }
        const size_t header = empty ? 0 : RT_MSG_HEADER_SIZE;
        const std::vector<unsigned char> zeros(size_t(1) << 20, 0);
        // Each mebibyte is cut at once, and the loop stops if the socket has been closed along the
        // way.
        for (size_t left = bytes > header ? bytes - header : 0;
             left > 0 && c.sock != SYS_INVALID_SOCKET;) {
          const size_t k = std::min(left, zeros.size());
          p.append(zeros.data(), k);
          left -= k;
          cut(c);
        }
        // Counts one oversized message, or one message per header of zeros.
        delta.messages_sent += empty ? bytes / RT_MSG_HEADER_SIZE : 1;
        cut(c);
      });
      return failed ? -1 : n;
    }
    case SimCommand::KEEPALIVE:
      return for_targets(cmd, why, [&](Conn& c) {
        if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
      });
    case SimCommand::SPLIT_HEADER:
      return for_targets(cmd, why, [&](Conn& c) {
        // A blast's bytes are compressed already: nothing can be cut apart
        // behind them until it is out.
        if (!can_send(c) || c.split_at != 0 || c.blasting) return;
        cut(c);
        DynBuffer& p = c.writer.pending_messages();
        if (send(c, RT_CTRL_MSG, keepalive_request())) ++delta.ka_req_out;
        // After the cut the pending buffer holds just the keepalive request: its first two bytes
        // are kept to go out now, and the rest is held in split_rest.
        c.split_rest.assign(reinterpret_cast<const char*>(p.data()) + 2, p.size() - 2);
        p.resize(2);
        cut(c);
        // A non-zero split_at marks a split in progress, and the check above refuses a second one
        // until then.
        c.split_at = now_ms() + FeedSimulator::SPLIT_DELAY_MS;
      });
    case SimCommand::DROP:
      return for_targets(cmd, why, [&](Conn& c) { close_now(c, "dropped as told"); });
    case SimCommand::TICK:
      // Zero rounds is allowed; make_rounds' result is passed back as the answer.
      if (cmd.number < 0 || cmd.number > kMaxTickCommand) {
        *why = "rounds out of range";
        return -1;
      }
      return make_rounds(static_cast<uint64_t>(cmd.number));
    case SimCommand::RATE: {
      const double r = strtod(cmd.text.c_str(), nullptr);
      // Checked again here; !(r >= 0) also turns away NaN.
      if (!(r >= 0) || !std::isfinite(r)) {
        *why = "bad rate";
        return -1;
      }
      updates.rate = r;
      // Restarting the clock counts rounds from now at the new rate instead of catching up from
      // the old origin.
      updates.restart(now_ms());
      return 0;
    }
    case SimCommand::BLAST: {
      const double r = strtod(cmd.text.c_str(), nullptr);
      if (cmd.number <= 0 ||
          static_cast<unsigned long long>(cmd.number) > FeedSimulator::MAX_BLAST || !(r >= 0) ||
          !std::isfinite(r)) {
        *why = "bad blast arguments";
        return -1;
      }
      std::vector<Conn*> targets;
      if (cmd.conn > 0) {
        Conn* c = find(cmd.conn);
        if (c == nullptr) {
          *why = "no connection " + std::to_string(cmd.conn);
          return -1;
        }
        targets.push_back(c);
      } else {
        // start_blast itself skips the targets that watch nothing or cannot send.
        for (auto& c : conns)
          if (c->sock != SYS_INVALID_SOCKET && c->logged_in && !c->closing)
            targets.push_back(c.get());
      }
      return start_blast(targets, static_cast<size_t>(cmd.number), r, why);
    }
    case SimCommand::IMAGE:
    case SimCommand::ORDERS:
    case SimCommand::STATS:
    case SimCommand::CONNECTIONS:
    case SimCommand::PORT:
    case SimCommand::HELP:
      // These are answered by execute without the loop, so reaching apply with one is an error.
      break;
  }
  *why = "not a loop command";
  return -1;
}

// ---- Control socket -------------------------------------------------------------------

void FeedSimulator::Impl::accept_control() {
  // Accepts until sys_tcp_accept reports no more; each socket is made non-blocking so serving it
  // never stalls the loop.
  for (;;) {
    sys_socket_t s = SYS_INVALID_SOCKET;
    if (sys_tcp_accept(control_listener, &s, nullptr, nullptr) != 0) return;
    sys_so_set_blocking(s, false);
    std::unique_ptr<ControlClient> cc(new ControlClient);
    cc->sock = s;
    controls.push_back(std::move(cc));
  }
}

// Reads what has arrived, answers each complete line in turn, then writes as much of the replies
// as the socket takes; a read or write error drops the unsent replies and closes.
void FeedSimulator::Impl::serve_control(ControlClient& cc, short events) {
  if (events & (SYS_POLL_READ | SYS_POLL_ERROR | SYS_POLL_HANGUP)) {
    char buf[1024];
    int n = 0;
    const int rc = sys_read(cc.sock, buf, sizeof buf, &n);
    if (rc == 0) {
      cc.in.append(buf, static_cast<size_t>(n));
    } else if (rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      cc.closing = true;
      cc.out.clear();
      return;
    }
    size_t nl;
    while ((nl = cc.in.find('\n')) != std::string::npos) {
      std::string line = cc.in.substr(0, nl);
      cc.in.erase(0, nl + 1);
      // Lines ending in CRLF are taken as well.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "quit") {
        cc.closing = true;
        break;
      }
      cc.out += owner.execute(line) + "\n";
    }
    // Checked after the complete lines are removed, so only text without a newline counts towards
    // the limit.
    if (cc.in.size() > kMaxControlLine) {
      cc.out += "ERR line too long\n";
      cc.closing = true;
    }
  }
  if (!cc.out.empty()) {
    int written = 0;
    const int rc =
        sys_write_socket(cc.sock, cc.out.data(), static_cast<int>(cc.out.size()), &written);
    // A partial write leaves the rest in out for a later writable event.
    if (written > 0) cc.out.erase(0, static_cast<size_t>(written));
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
      cc.out.clear();
      cc.closing = true;
    }
  }
}

// Queries are answered directly from the simulator's state; every other command is posted to the
// loop, and its count comes back as "OK n".
std::string FeedSimulator::execute(const std::string& line) {
  SimCommand cmd;
  std::string error;
  if (!parse_command(line, &cmd, &error)) return "ERR " + error;
  std::ostringstream os;
  switch (cmd.op) {
    case SimCommand::IMAGE: {
      RT_Message m;
      if (!image(cmd.text, cmd.text2, &m)) return "ERR no record " + cmd.text + " " + cmd.text2;
      os << "OK key=" << m.get_key();
      for (const RT_FidField& f : m) os << " " << f.fid << "=" << f.data.to_string();
      return os.str();
    }
    case SimCommand::ORDERS: {
      std::map<std::string, Level2Order> orders;
      if (!level2_orders(cmd.text, cmd.text2, &orders))
        return "ERR no book " + cmd.text + " " + cmd.text2;
      os << "OK";
      const auto side = [&](const char* name, const std::string& code, bool on, bool priced,
                            int64_t price, int64_t size) {
        if (!on) return;
        os << " " << name << ":" << code << ":";
        // Prices are in hundredths: 12345 prints as 123.45 and 105 as 1.05.
        if (priced)
          os << price / 100 << "." << (price % 100 < 10 ? "0" : "") << price % 100;
        else
          os << "-";
        os << ":" << size;
      };
      // The map's ordering by order code gives the order-code order promised in the help text.
      for (const auto& o : orders) {
        side("bid", o.first, o.second.bid, o.second.priced, o.second.bid_price, o.second.bid_size);
        side("ask", o.first, o.second.ask, o.second.priced, o.second.ask_price, o.second.ask_size);
      }
      return os.str();
    }
    case SimCommand::STATS: {
      const SimStats s = stats();
      os << "OK accepted=" << s.accepted << " open=" << s.open_connections
         << " init_sent=" << s.init_sent << " logins_accepted=" << s.logins_accepted
         << " logins_rejected=" << s.logins_rejected << " requests=" << s.requests
         << " watches=" << s.watches << " snapshots=" << s.snapshots << " cancels=" << s.cancels
         << " errors_sent=" << s.errors_sent << " bad_messages=" << s.bad_messages
         << " ka_req_in=" << s.ka_req_in << " ka_resp_in=" << s.ka_resp_in
         << " ka_req_out=" << s.ka_req_out << " updates_sent=" << s.updates_sent
         << " messages_sent=" << s.messages_sent << " bytes_read=" << s.bytes_read
         << " bytes_written=" << s.bytes_written << " replays_done=" << s.replays_done
         << " blasts_done=" << s.blasts_done << " outage_changes=" << s.outage_changes
         << " closed=" << s.closed;
      return os.str();
    }
    case SimCommand::CONNECTIONS: {
      const std::vector<int> in = logged_in();
      os << "OK";
      for (int id : connections())
        os << " " << id << (std::find(in.begin(), in.end(), id) != in.end() ? "*" : "");
      return os.str();
    }
    case SimCommand::PORT:
      os << "OK " << m_port << " " << m_control_port;
      return os.str();
    case SimCommand::HELP:
      os << "OK";
      for (const CommandSpec& s : kCommands) os << " " << s.name;
      return os.str();
    default:
      break;
  }
  std::string why;
  // On success r is the count apply returned.
  const int r = post(cmd, &why);
  return r < 0 ? "ERR " + why : "OK " + std::to_string(r);
}

}  // namespace kvnfeed
}  // namespace KVN
