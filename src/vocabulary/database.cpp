/*
 * Turns vocabulary bytes into a checked Database and keeps the newest accepted copy in the data
 * folder. Stored and downloaded envelopes both pass through verify_vocabulary_envelope, which
 * checks the signature before the payload is parsed. At load a failure falls back to the built-in
 * copy, while a refresh returns its failure as an Error. A refresh writes to disk only after the
 * new envelope has verified and has a higher revision than the current one.
 */
#include "vocabulary/database.h"

#include "build_config.h"
#include "envelope/envelope.h"
#include "platform/files.h"
#include "vocabulary/correction.h"

namespace parlivo {

namespace fs = std::filesystem;

namespace {

// Writes the envelope to a temporary sibling, flushes it to disk and renames the
// sibling over the stored one in one step, so the stored envelope is always whole.
Status store_envelope(const fs::path &dir, const std::string &bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::cannot("Cannot create folder", dir, os_error(ec.value()));
  // The temporary file lies in the same folder because a rename replaces a file in one step only
  // within one file system.
  return platform::replace_file(dir / "vocabulary.json", dir / "vocabulary.tmp", bytes);
}

}  // namespace

Result<Database> parse_vocabulary_database(std::string_view bytes) {
  if (bytes.size() > kVocabularyDatabaseMaxBytes) return Error("Vocabulary database is too large");
  Result<Database> db = read_database(bytes);
  if (!db) return db;
  if (db->kind != "parlivo-vocabulary" || db->revision == 0) {
    return Error("Invalid vocabulary database");
  }
  if (db->languages != std::vector<std::string>{"en", "ro"} || db->entries.size() > 2000) {
    return Error("Unsupported vocabulary database");
  }
  // The list is built only for its checks and then dropped: one line that build_vocabulary refuses
  // makes the whole database fail.
  Result<CorrectionList> list = build_vocabulary(db->entries, "");
  if (!list) return std::move(list).error();
  return db;
}

Result<Database> verify_vocabulary_envelope(std::string_view bytes, std::string_view public_key) {
  if (bytes.size() > kVocabularyEnvelopeMaxBytes) return Error("Vocabulary envelope is too large");
  Result<std::string> payload = verify_envelope(bytes, public_key);
  if (!payload) return std::move(payload).error();
  return parse_vocabulary_database(*payload);
}

Database load_vocabulary(const fs::path &data_dir, std::string_view public_key) {
  // The built-in copy is checked by the tests; it always passes.
  Database builtin = parse_vocabulary_database(builtin_vocabulary()).value();
  // Read no further than the size check needs: the file may be anything.
  Result<std::optional<std::string>> stored =
      platform::read_file_if_exists(data_dir / "vocabulary.json", kVocabularyEnvelopeMaxBytes);
  // The outer test is a failed read, the inner one a file that does not exist; both mean the
  // built-in copy.
  if (!stored || !*stored) return builtin;
  Result<Database> db = verify_vocabulary_envelope(**stored, public_key);
  // An equal revision keeps the stored copy. Stored revision 5 against built-in 6 gives the
  // built-in one.
  if (!db || db->revision < builtin.revision) return builtin;
  return std::move(db).value();
}

Database load_vocabulary(const fs::path &data_dir) {
  return load_vocabulary(data_dir, update_public_key());
}

VocabularyServer default_vocabulary_server() {
  VocabularyServer s;
  std::string base = PARLIVO_DOWNLOAD_SERVER;
  if (!base.empty()) {
    // A base with or without a final slash gives the same address.
    if (base.back() != '/') base.push_back('/');
    s.url = base + "desktop/parlivo/vocabulary.json";
  }
  s.public_key = std::string(update_public_key());
  s.client.request_timeout = std::chrono::seconds(15);
  return s;
}

Result<Database> refresh_vocabulary(const Database &current, const fs::path &data_dir,
                                    const VocabularyServer &server) {
  if (server.url.empty()) {
    return Error("No download server is configured (build setting PARLIVO_DOWNLOAD_SERVER)");
  }
  Result<net::HttpsClient> client = net::HttpsClient::create(server.client);
  if (!client) return std::move(client).error();
  // An envelope over the limit is refused as soon as its body grows past it.
  net::MemorySink body(kVocabularyEnvelopeMaxBytes, "Vocabulary envelope is too large");
  Result<net::ResponseHead> head = client->get(server.url, body);
  if (!head) return std::move(head).error();
  // An error reply may carry a body too, so the status is tested before the body is read as an
  // envelope.
  if (head->status >= 400) return net::status_error(*head);
  Result<Database> fetched = verify_vocabulary_envelope(body.body(), server.public_key);
  if (!fetched) return fetched;
  // With current revision 7, a fetched 6 is an error, 7 returns current without touching the disk,
  // and 8 is stored.
  if (fetched->revision < current.revision) return Error("Vocabulary database downgrade rejected");
  if (fetched->revision == current.revision) return current;
  // The signed bytes are stored as received, so the next load can check the signature again. If
  // the write fails, the fetched database is not returned.
  if (Status written = store_envelope(data_dir, body.body()); !written) return std::move(written).error();
  return fetched;
}

Result<Database> refresh_vocabulary(const Database &current, const fs::path &data_dir) {
  return refresh_vocabulary(current, data_dir, default_vocabulary_server());
}

}  // namespace parlivo
