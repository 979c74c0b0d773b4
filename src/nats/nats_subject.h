// Subjects of the NATS fan-out: every record (service, key) has exactly one
// subject PREFIX.<service token>.<key token>, so that server permissions on
// subjects can grant or refuse a service, and a subscriber can name a record.
//
// A token carries any bytes: each byte NATS reserves or that cannot stand in
// a token ('.', '*', '>', space and every other control byte, bytes 0x7f and
// above) and the escape character '~' itself becomes "~HH" (two upper-case hex
// digits); every other byte stands for itself. An empty service or key is the
// token "~" alone, which no escape can be mistaken for. Decoding accepts only
// the canonical form, so no two subjects ever name the same record (a second
// spelling would slip past permissions written for the first).
//
// Threads: plain functions over their arguments; any thread.
#ifndef KVN_NATS_NATS_SUBJECT_H
#define KVN_NATS_NATS_SUBJECT_H

#include <string>

namespace KVN {
namespace natsbus {

// The prefix of record subjects unless a program is told otherwise.
extern const char* const DEFAULT_SUBJECT_PREFIX;  // "kvn"

// The token of any byte string.
std::string encode_token(const std::string& bytes);

// The bytes of a token; false, with the reason in *error, for a token that is
// not the canonical encoding of any byte string (*out is then unspecified).
bool decode_token(const std::string& token, std::string* out, std::string* error);

// Whether a prefix can start record subjects: one or more non-empty tokens
// of bytes that stand for themselves in a token, joined by '.'.
bool valid_subject_prefix(const std::string& prefix);

// PREFIX.<service token>.<key token>, for a valid prefix.
std::string record_subject(const std::string& prefix, const std::string& service,
                           const std::string& key);

// The record a subject names: it must be the prefix, then exactly two
// canonical tokens. false with the reason in *error otherwise.
bool parse_record_subject(const std::string& prefix, const std::string& subject,
                          std::string* service, std::string* key, std::string* error);

// The name of a record's image in a key-value bucket. Bucket keys allow
// fewer bytes than subjects (letters, digits, '-', '_', '/', '=', '.'), so
// the subject is written again with every other byte, and '=' itself, as
// "=HH" (two upper-case hex digits): a subject of plain names is its own
// bucket key.
std::string bucket_key(const std::string& subject);

// The subject a bucket key names; false with the reason in *error for a key
// that is not the canonical bucket key of any subject.
bool subject_of_bucket_key(const std::string& key, std::string* subject, std::string* error);

}  // namespace natsbus
}  // namespace KVN

#endif
