// Output lines of kvnwatch: what kind of event a data message is (image,
// part of an image, update, snapshot, stale notice, close), and the readable
// line for it and for a connection control message, with field names from a
// field dictionary or raw FIDs.
//
// Threads: a formatter is read-only after construction; any thread, as long
// as the dictionary is not changed meanwhile.
#ifndef KVN_TOOLS_KVNWATCH_WATCH_FORMAT_H
#define KVN_TOOLS_KVNWATCH_WATCH_FORMAT_H

#include <string>
#include <vector>

namespace KVN {

class RT_FieldMap;
class RT_Message;
class RT_Record;

namespace kvnwatch {

enum class DataKind { IMAGE, PART, UPDATE, SNAPSHOT, STALE, CLOSED };

// The kind of a message handed to a data callback: a close (with an error,
// or without fields) is CLOSED, a close carrying fields is the SNAPSHOT
// answer, a stale message without fields is the STALE notice, a response is
// an IMAGE when complete and a PART otherwise, anything else an UPDATE.
DataKind classify(const RT_Message& msg);
const char* kind_name(DataKind kind);

// A value as it appears after "=": as it is when it is not empty and holds
// only printable characters other than blank, '"', '=' and '\'; otherwise
// in double quotes with '"' and '\' escaped and other bytes as \xNN.
std::string quote_value(const char* data, int size);
std::string quote_value(const std::string& text);

// The FIDs of field names or numbers; false with the reason for a name the
// dictionary does not know or a number outside 1..65535.
bool resolve_fields(const std::vector<std::string>& names, const RT_FieldMap* dict,
                    std::vector<int>* fids, std::string* error);

class LineFormatter {
 public:
  // dict may be null (then names are FIDs, as with raw). only: print only
  // these FIDs; empty for all.
  LineFormatter(const RT_FieldMap* dict, bool raw, bool timestamps, std::vector<int> only = {});

  // "KIND SERVICE KEY FIELD=VALUE...", no newline. An IMAGE or SNAPSHOT
  // lists the record image when rec holds one (the whole record, also when
  // the image came in parts), other kinds the message's own fields. STALE
  // ends with reason=TEXT, CLOSED with error=CODE TEXT; a stale image or
  // update ends with stale=TEXT.
  std::string data_line(const std::string& service, const RT_Message& msg,
                        const RT_Record* rec) const;
  // "CTRL NAME connected=0|1 [error=CODE TEXT] [services=A,B] [default=A]".
  std::string control_line(bool is_connected, const RT_Message& msg) const;
  // The time stamp with its blank when time stamps are on, else "".
  std::string prefix() const;
  std::string field_name(int fid) const;

 private:
  bool wanted(int fid) const;

  const RT_FieldMap* m_dict;
  bool m_raw;
  bool m_timestamps;
  std::vector<int> m_only;  // sorted
};

}  // namespace kvnwatch
}  // namespace KVN

#endif
