// The vocabulary database: the maker's spellings, built into the program and
// refreshed from the download server as a signed envelope kept in the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "net/https_client.h"
#include "records/database.h"

namespace parlivo {

inline constexpr size_t kVocabularyDatabaseMaxBytes = 131072;
inline constexpr size_t kVocabularyEnvelopeMaxBytes = 262144;

// The built-in copy, as JSON text.
std::string_view builtin_vocabulary();

// Reads and checks a database's JSON text.
Result<Database> parse_vocabulary_database(std::string_view bytes);

// Checks an envelope's signature under the key (44 Base64 characters), then the
// database it carries.
Result<Database> verify_vocabulary_envelope(std::string_view bytes, std::string_view public_key);

// The database to use at start: the stored envelope when it verifies and its
// revision is not below the built-in copy's, else the built-in copy. Never fails.
Database load_vocabulary(const std::filesystem::path &data_dir, std::string_view public_key);
Database load_vocabulary(const std::filesystem::path &data_dir);

// Where a refresh fetches the database and how it checks it.
struct VocabularyServer {
  std::string url;         // empty when no download server is configured
  std::string public_key;  // the update key, 44 Base64 characters
  net::ClientOptions client;
};

// The built-in server address (the download server's base followed by
// "desktop/parlivo/vocabulary.json"), the update key and a 15-second time-out.
VocabularyServer default_vocabulary_server();

// Fetches the published database; a higher revision than `current` is stored as
// "vocabulary.json" and returned, an equal one returns `current`, a lower one fails.
Result<Database> refresh_vocabulary(const Database &current, const std::filesystem::path &data_dir,
                                    const VocabularyServer &server);
Result<Database> refresh_vocabulary(const Database &current, const std::filesystem::path &data_dir);

}  // namespace parlivo
