/*
 * Reads a Database from JSON bytes, driven by a table that ties each member's name to the
 * functions reading and writing it.
 */
#include "records/database.h"

#include <array>

#include "json/json.h"

namespace parlivo {

namespace {

using json::Absent;
using json::Reader;
using json::Writer;

// A row's two lambdas must use the same field and matching JSON types, or written data would not
// read back. The array's size is spelled out, so a fifth row needs it raised to compile.
const std::array<json::Member<Database>, 4> kDatabaseMembers{{
    {"kind", Absent::Required, [](Reader &r, Database &d) { return r.string(d.kind); },
     [](Writer &w, const Database &d) { w.string(d.kind); }},
    {"revision", Absent::Required,
     [](Reader &r, Database &d) { return r.unsigned_int(d.revision, UINT64_MAX, "u64"); },
     [](Writer &w, const Database &d) { w.unsigned_int(d.revision); }},
    {"languages", Absent::Required, [](Reader &r, Database &d) { return r.strings(d.languages); },
     [](Writer &w, const Database &d) { w.strings(d.languages); }},
    {"entries", Absent::Required, [](Reader &r, Database &d) { return r.strings(d.entries); },
     [](Writer &w, const Database &d) { w.strings(d.entries); }},
}};

}  // namespace

// The lambda hands parse's reader and record to read_record, which works from the table.
Result<Database> read_database(std::string_view bytes) {
  return json::parse<Database>(bytes, [](Reader &r, Database &d) {
    return json::read_record(r, "struct Database", kDatabaseMembers, d);
  });
}

}  // namespace parlivo
