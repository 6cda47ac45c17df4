/*
 * Converts the command protocol's records to and from JSON by means of member tables, where each
 * row joins a JSON key with its rule for absence, a reader and a writer. The parse functions hand
 * a table to json::read_record and the to_json functions hand the same table to
 * json::write_record, so the two directions cannot drift apart in their keys. Tables nest: a
 * Response row reads or writes its Output and Permissions through those records' own tables. An
 * Action does not fit a plain table, as its JSON form depends on its kind, so it has a read and a
 * write function of its own.
 */
#include "records/records.h"

#include <array>

namespace parlivo {

using json::Absent;
using json::Member;
using json::Reader;
using json::Writer;

namespace {

// The order must be that of Action::Kind: read_action casts a position in this array to a Kind,
// and action_name uses a Kind as a position here. Start, for example, is 9 in both. A name
// inserted in one list alone would turn the commands after it into their neighbours.
constexpr std::array<std::string_view, 17> kActionNames = {
    "Boot", "RefreshVocabulary", "Shutdown", "PlayLast", "PlayLastFiltered", "StopPlayback",
    "ListMicrophones", "CompareLast", "Release", "Start", "StartTest", "Stop", "Toggle", "Cancel",
    "Transcribe", "Show", "Status"};

// Uses the same positions as kActionNames. A kind counts as a bare name unless it is cleared here,
// so a new kind that carries data needs its own line beside Transcribe.
constexpr std::array<bool, 17> kActionIsUnit = [] {
  std::array<bool, 17> unit{};
  unit.fill(true);
  unit[static_cast<size_t>(Action::Kind::Transcribe)] = false;
  return unit;
}();

// The rows fill the Action itself, not a separate payload record, so the two fields sit beside
// kind and keep their initial values for other kinds.
const std::array<Member<Action>, 2> kTranscribeMembers{{
    {"path", Absent::Required, [](Reader &r, Action &a) { return r.path(a.path); },
     [](Writer &w, const Action &a) { w.path(a.path); }},
    {"type_output", Absent::Required, [](Reader &r, Action &a) { return r.boolean(a.type_output); },
     [](Writer &w, const Action &a) { w.boolean(a.type_output); }},
}};

// The callback reads the content of a variant that is more than a name. It ignores the position it
// is given because Transcribe is the only such kind; a second one would have to choose its table
// by that position.
bool read_action(Reader &r, Action &a) {
  size_t index = 0;
  bool ok = r.enumeration(kActionNames, kActionIsUnit, index, [&](size_t) {
    return json::read_record(r, "struct variant Action::Transcribe", kTranscribeMembers, a);
  });
  // The kind is set only after a successful read, so a position from a failed one is never cast.
  if (ok) a.kind = static_cast<Action::Kind>(index);
  return ok;
}

// A kind without content is written as its bare name, "Start". Transcribe becomes an object whose
// only key is the name: {"Transcribe":{"path":"a.wav","type_output":true}}. read_action has to
// accept the same two forms.
void write_action(Writer &w, const Action &a) {
  if (a.kind != Action::Kind::Transcribe) {
    w.string(action_name(a.kind));
    return;
  }
  w.begin_object();
  w.key("Transcribe");
  json::write_record(w, kTranscribeMembers, a);
  w.end_object();
}

const std::array<Member<Message>, 2> kMessageMembers{{
    {"token", Absent::Required, [](Reader &r, Message &m) { return r.string(m.token); },
     [](Writer &w, const Message &m) { w.string(m.token); }},
    {"action", Absent::Required, [](Reader &r, Message &m) { return read_action(r, m.action); },
     [](Writer &w, const Message &m) { write_action(w, m.action); }},
}};

// The bounds are the full range of the int64_t fields, so they exclude no value that the fields
// can hold.
const std::array<Member<MicrophoneMode>, 2> kModeMembers{{
    {"preferred", Absent::Required,
     [](Reader &r, MicrophoneMode &m) { return r.signed_int(m.preferred, INT64_MIN, INT64_MAX, "isize"); },
     [](Writer &w, const MicrophoneMode &m) { w.signed_int(m.preferred); }},
    {"active", Absent::Required,
     [](Reader &r, MicrophoneMode &m) { return r.signed_int(m.active, INT64_MIN, INT64_MAX, "isize"); },
     [](Writer &w, const MicrophoneMode &m) { w.signed_int(m.active); }},
}};

// microphone_mode and event_posting are marked Default where the others are Required. Their
// initial values in the struct are no mode and false.
const std::array<Member<Permissions>, 5> kPermissionMembers{{
    {"microphone", Absent::Required, [](Reader &r, Permissions &p) { return r.boolean(p.microphone); },
     [](Writer &w, const Permissions &p) { w.boolean(p.microphone); }},
    {"microphone_mode", Absent::Default,
     [](Reader &r, Permissions &p) {
       // The mode is optional, so its table is applied inside the nullable reader and is not used
       // for an empty value.
       return r.nullable(p.microphone_mode, [&](MicrophoneMode &m) {
         return json::read_record(r, "struct MicrophoneMode", kModeMembers, m);
       });
     },
     [](Writer &w, const Permissions &p) {
       w.nullable(p.microphone_mode, [&](const MicrophoneMode &m) { json::write_record(w, kModeMembers, m); });
     }},
    {"accessibility", Absent::Required, [](Reader &r, Permissions &p) { return r.boolean(p.accessibility); },
     [](Writer &w, const Permissions &p) { w.boolean(p.accessibility); }},
    {"accessibility_client", Absent::Required,
     [](Reader &r, Permissions &p) { return r.boolean(p.accessibility_client); },
     [](Writer &w, const Permissions &p) { w.boolean(p.accessibility_client); }},
    {"event_posting", Absent::Default, [](Reader &r, Permissions &p) { return r.boolean(p.event_posting); },
     [](Writer &w, const Permissions &p) { w.boolean(p.event_posting); }},
}};

const std::array<Member<Output>, 4> kOutputMembers{{
    {"text", Absent::Required, [](Reader &r, Output &o) { return r.string(o.text); },
     [](Writer &w, const Output &o) { w.string(o.text); }},
    {"language", Absent::Required, [](Reader &r, Output &o) { return r.string(o.language); },
     [](Writer &w, const Output &o) { w.string(o.language); }},
    {"experimental", Absent::Required, [](Reader &r, Output &o) { return r.boolean(o.experimental); },
     [](Writer &w, const Output &o) { w.boolean(o.experimental); }},
    {"uncertain", Absent::Required, [](Reader &r, Output &o) { return r.boolean(o.uncertain); },
     [](Writer &w, const Output &o) { w.boolean(o.uncertain); }},
}};

// The rows use three rules for absence: the two optional members are NullInObject, phase and
// detail are Required, and permissions and application are Default. The functions for the nested
// Output are defined further down and can be called here because the header declares them.
const std::array<Member<Response>, 6> kResponseMembers{{
    {"output", Absent::NullInObject,
     [](Reader &r, Response &x) { return r.nullable(x.output, [&](Output &o) { return read_output(r, o); }); },
     [](Writer &w, const Response &x) { w.nullable(x.output, [&](const Output &o) { write_output(w, o); }); }},
    {"error", Absent::NullInObject, [](Reader &r, Response &x) { return r.nullable_string(x.error); },
     [](Writer &w, const Response &x) { w.nullable_string(x.error); }},
    {"phase", Absent::Required, [](Reader &r, Response &x) { return r.string(x.phase); },
     [](Writer &w, const Response &x) { w.string(x.phase); }},
    {"detail", Absent::Required, [](Reader &r, Response &x) { return r.string(x.detail); },
     [](Writer &w, const Response &x) { w.string(x.detail); }},
    {"permissions", Absent::Default,
     [](Reader &r, Response &x) {
       return json::read_record(r, "struct Permissions", kPermissionMembers, x.permissions);
     },
     [](Writer &w, const Response &x) { json::write_record(w, kPermissionMembers, x.permissions); }},
    {"application", Absent::Default, [](Reader &r, Response &x) { return r.path(x.application); },
     [](Writer &w, const Response &x) { w.path(x.application); }},
}};

const std::array<Member<Endpoint>, 2> kEndpointMembers{{
    {"port", Absent::Required, [](Reader &r, Endpoint &e) { return r.unsigned_as(e.port, "u16"); },
     [](Writer &w, const Endpoint &e) { w.unsigned_int(e.port); }},
    {"token", Absent::Required, [](Reader &r, Endpoint &e) { return r.string(e.token); },
     [](Writer &w, const Endpoint &e) { w.string(e.token); }},
}};

}  // namespace

// The position is not checked, so the kind must be a declared enumerator. The view refers to a
// string literal and stays valid for the life of the program.
std::string_view action_name(Action::Kind kind) { return kActionNames[static_cast<size_t>(kind)]; }

bool read_output(Reader &r, Output &out) { return json::read_record(r, "struct Output", kOutputMembers, out); }
void write_output(Writer &w, const Output &out) { json::write_record(w, kOutputMembers, out); }

Result<Message> parse_message(std::string_view text) {
  return json::parse<Message>(text, [](Reader &r, Message &m) {
    return json::read_record(r, "struct Message", kMessageMembers, m);
  });
}

Result<Response> parse_response(std::string_view text) {
  return json::parse<Response>(text, [](Reader &r, Response &x) {
    return json::read_record(r, "struct Response", kResponseMembers, x);
  });
}

Result<Endpoint> parse_endpoint(std::string_view bytes) {
  return json::parse<Endpoint>(bytes, [](Reader &r, Endpoint &e) {
    return json::read_record(r, "struct Endpoint", kEndpointMembers, e);
  });
}

// Transcribe is the only action that writes a path, so the other kinds cannot fail on one.
Result<std::string> message_to_json(const Message &message) {
  return json::to_json(message, [](Writer &w, const Message &m) { json::write_record(w, kMessageMembers, m); });
}

// The application path belongs to each response, so one that cannot be written fails the whole
// conversion and not just that member.
Result<std::string> response_to_json(const Response &response) {
  return json::to_json(response, [](Writer &w, const Response &x) { json::write_record(w, kResponseMembers, x); });
}

Result<std::string> output_to_json(const Output &output) {
  return json::to_json(output, [](Writer &w, const Output &o) { write_output(w, o); });
}

// An Endpoint has no path, so the Result is dereferenced without a test. Giving the record a path
// member would end that and call for a Result here as well.
std::string endpoint_to_json(const Endpoint &endpoint) {
  return *json::to_json(endpoint, [](Writer &w, const Endpoint &e) { json::write_record(w, kEndpointMembers, e); });
}

}  // namespace parlivo
