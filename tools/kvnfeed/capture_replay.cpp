// Serving a capture: the records' images and streams, and each client's
// schedule.
#include "capture_replay.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <utility>

namespace KVN {
namespace kvnfeed {

// ---- The served capture -----------------------------------------------------------

std::string ServedCapture::fold(const std::string& key) {
  std::string f = key;
  // Bytes are cast to unsigned char because toupper of a negative value other than EOF is
  // undefined; keys differing only in case fold to the same string.
  for (char& ch : f) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  return f;
}

std::shared_ptr<const ServedCapture> ServedCapture::make(Capture capture, std::string* error,
                                                         std::vector<std::string>* notes) {
  std::shared_ptr<ServedCapture> sc(new ServedCapture);
  sc->m_capture = std::move(capture);
  const Capture& cap = sc->m_capture;
  sc->m_start_us = cap.start_us;
  // A header start of 0 falls back to the first message's time, and stays 0 when there are no
  // messages.
  if (sc->m_start_us == 0 && !cap.messages.empty()) sc->m_start_us = cap.messages.front().time_us;

  // Each record's messages in order; then its image: from the first
  // response that is not an error, the responses up to the first complete
  // one (a response run that ends without one is the image as it came).
  std::vector<std::vector<size_t>> of(cap.records.size());
  // Groups message indexes by record, keeping capture order; a message naming a record beyond the
  // table is left out.
  for (size_t i = 0; i < cap.messages.size(); ++i)
    if (cap.messages[i].record < of.size()) of[cap.messages[i].record].push_back(i);
  RT_Message m;
  for (size_t r = 0; r < cap.records.size(); ++r) {
    CapturedRecord rec;
    rec.service = cap.records[r].service;
    rec.key = cap.records[r].key;
    const std::string name = (rec.service.empty() ? "-" : rec.service) + " " + rec.key;
    size_t at = 0;
    bool in_image = false, done = false;
    // For a record's messages [error, response, complete response, update], the error is skipped,
    // the image is the next two, and at ends at 3 because the increment runs before done stops the
    // loop, so the update begins rest. A non-response inside the image breaks with at on it, so it
    // begins rest.
    for (; at < of[r].size() && !done; ++at) {
      const std::string& body = cap.messages[of[r][at]].body;
      if (m.deserialize(body.data(), static_cast<unsigned int>(body.size())) != RT_NO_ERROR) {
        if (notes) notes->push_back(name + ": an undecodable message ends it");
        // An undecodable message clears the image, so the whole record is not served.
        rec.image.clear();
        break;
      }
      const bool response = m.is_response() && !m.is_error();
      if (!in_image && !response) continue;  // before the image: not served
      if (in_image && !response) break;      // the image ended without a complete part
      in_image = true;
      rec.image.push_back(of[r][at]);
      done = m.is_complete();
    }
    if (rec.image.empty()) {
      if (notes) notes->push_back(name + ": no image captured, not served");
      continue;
    }
    rec.rest.assign(of[r].begin() + static_cast<std::ptrdiff_t>(at), of[r].end());
    const size_t idx = sc->m_records.size();
    // A duplicate (service, key) keeps the first record; the folded map likewise keeps the first
    // of several keys that fold alike.
    if (!sc->m_exact.emplace(std::make_pair(rec.service, rec.key), idx).second) continue;
    sc->m_folded.emplace(std::make_pair(rec.service, fold(rec.key)), idx);
    if (std::find(sc->m_services.begin(), sc->m_services.end(), rec.service) ==
        sc->m_services.end())
      sc->m_services.push_back(rec.service);
    sc->m_records.push_back(std::move(rec));
  }
  if (sc->m_records.empty()) {
    *error = cap.records.empty() ? "the capture holds no record"
                                 : "the capture holds no record with an image";
    return nullptr;
  }
  return sc;
}

const CapturedRecord* ServedCapture::find(const std::string& service,
                                          const std::string& key) const {
  // An exact match wins over a case-folded one, so keys differing only in case each find their own
  // record.
  auto e = m_exact.find({service, key});
  if (e != m_exact.end()) return &m_records[e->second];
  auto f = m_folded.find({service, fold(key)});
  return f == m_folded.end() ? nullptr : &m_records[f->second];
}

uint64_t ServedCapture::span_us() const {
  // Starting from m_start_us makes messages earlier than the start count as 0 rather than
  // wrapping; messages of every record, served or not, are included.
  uint64_t last = m_start_us;
  for (const CaptureMessage& m : m_capture.messages) last = std::max(last, m.time_us);
  return last - m_start_us;
}

// ---- Replay -------------------------------------------------------------------------

CaptureReplay::CaptureReplay(std::shared_ptr<const ServedCapture> capture, double speed)
    : m_capture(std::move(capture)), m_speed(speed) {}

int64_t CaptureReplay::offset_ms(size_t index) const {
  // Speed 0 makes every offset 0, so all messages are due at their stream's base and Due's
  // tie-break sends them in capture order.
  if (m_speed <= 0) return 0;
  const uint64_t t = m_capture->capture().messages[index].time_us;
  const uint64_t start = m_capture->start_us();
  // 3,000,000 µs after the start at speed 2 gives 3,000,000 / 2 / 1000 = 1,500 ms.
  const double us = t > start ? static_cast<double>(t - start) : 0.0;
  return static_cast<int64_t>(std::llround(us / m_speed / 1000.0));
}

RT_Message& CaptureReplay::message(size_t index, int tag) {
  // Returns the one shared m_scratch: each call overwrites the last, so callers send or read flags
  // before calling again.
  const std::string& body = m_capture->capture().messages[index].body;
  // Decoded once when the capture was loaded: it decodes.
  m_scratch.deserialize(body.data(), static_cast<unsigned int>(body.size()));
  m_scratch.set_tag(tag);
  return m_scratch;
}

void CaptureReplay::schedule(Client& cl, int tag, const Stream& s) {
  // At most one Due per stream is queued at a time; pump queues the next after sending one.
  if (s.next >= s.record->rest.size()) return;  // the end: the stream stays open
  const size_t index = s.record->rest[s.next];
  cl.due.push(Due{s.base_ms + offset_ms(index), index, tag, s.serial});
}

bool CaptureReplay::open(int conn, int tag, const std::string& service, const std::string& key,
                         bool snapshot, int64_t now_ms, const Send& send) {
  const CapturedRecord* r = m_capture->find(service, key);
  if (r == nullptr) return false;
  for (size_t i = 0; i < r->image.size(); ++i) {
    RT_Message& m = message(r->image[i], tag);
    // For a watch every image message has its close cleared; for a snapshot only the last one
    // closes.
    m.set_close(snapshot && i + 1 == r->image.size());
    send(m);
  }
  if (snapshot) return true;
  Client& cl = m_clients[conn];
  // The clock starts at the client's first watch; snapshots return above and never start it.
  if (!cl.started) {
    cl.started = true;
    cl.start_ms = now_ms;
  }
  Stream s;
  s.record = r;
  // With the clock started at 10,000 ms and the image at offset 5,000 ms, a watch at 12,000 gives
  // min(10,000, 7,000) = 7,000, so the image counts as sent now; at 20,000 it gives 10,000, and
  // offsets already passed are due at once.
  s.base_ms = std::min(cl.start_ms, now_ms - offset_ms(r->image.back()));
  // The new serial tells this stream from one it replaces on the same tag; the replaced stream's
  // queued Due stays behind and pump drops it.
  s.serial = m_next_serial++;
  cl.streams[tag] = s;
  schedule(cl, tag, s);
  return true;
}

size_t CaptureReplay::pump(int conn, int64_t now_ms, const std::function<bool()>& room,
                           const Send& send) {
  auto c = m_clients.find(conn);
  if (c == m_clients.end()) return 0;
  Client& cl = c->second;
  size_t sent = 0;
  while (!cl.due.empty()) {
    const Due d = cl.due.top();
    auto s = cl.streams.find(d.tag);
    // Stale entries are dropped even before they are due.
    if (s == cl.streams.end() || s->second.serial != d.serial) {
      cl.due.pop();  // of a stream cancelled or replaced since
      continue;
    }
    // Due orders by time, then capture index, so messages due together go in captured order.
    if (d.at_ms > now_ms || !room()) break;
    cl.due.pop();
    const RT_Message& m = message(d.index, d.tag);
    // Read before send, because m refers to m_scratch.
    const bool closes = m.is_closed();
    send(m);
    ++sent;
    ++s->second.next;
    if (closes)
      cl.streams.erase(s);
    else
      schedule(cl, d.tag, s->second);
  }
  return sent;
}

int64_t CaptureReplay::next_due(int conn) const {
  auto c = m_clients.find(conn);
  // The top entry can belong to a stream cancelled since; pump then drops it and sends nothing.
  if (c == m_clients.end() || c->second.due.empty()) return INT64_MAX;
  return c->second.due.top().at_ms;
}

bool CaptureReplay::cancel(int conn, int tag, RT_Message* close) {
  auto c = m_clients.find(conn);
  if (c == m_clients.end()) return false;
  auto s = c->second.streams.find(tag);
  if (s == c->second.streams.end()) return false;
  // The close carries the key of the record's last image message; the stream's queued Due stays
  // and pump drops it once the stream is gone.
  const RT_Message& image = message(s->second.record->image.back(), tag);
  int key_size = 0;
  const char* key = image.get_key(&key_size);
  close->clear();
  close->set_tag(tag);
  close->set_key(key, key_size);
  close->set_close(true);
  c->second.streams.erase(s);
  return true;
}

void CaptureReplay::end_service(int conn, const std::string& service) {
  auto c = m_clients.find(conn);
  if (c == m_clients.end()) return;
  std::map<int, Stream>& streams = c->second.streams;
  // No close message is sent for streams ended this way.
  for (auto s = streams.begin(); s != streams.end();)
    s = s->second.record->service == service ? streams.erase(s) : std::next(s);
}

void CaptureReplay::forget(int conn) {
  // Clears the client's streams and clock; a later watch on the same conn starts a new clock.
  m_clients.erase(conn);
}

size_t CaptureReplay::streams(int conn) const {
  auto c = m_clients.find(conn);
  return c == m_clients.end() ? 0 : c->second.streams.size();
}

}  // namespace kvnfeed
}  // namespace KVN
