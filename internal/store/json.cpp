#include "internal/store/store.h"

namespace kiv::store {
namespace {

using nlohmann::json;

// Reads key into out when present and not null, as a JSON decoder into a
// record does: missing keys keep the record's value.
template <class T>
void field(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(json& j, const AuditEntry& e) {
  j = json{{"id", e.ID}, {"at", FormatTime(e.At)}};
  if (e.UserID) j["user_id"] = *e.UserID;
  j["username"] = e.Username;
  j["event"] = e.Event;
  j["ip"] = e.IP;
  j["details"] = e.Details.is_null() ? json::object() : e.Details;
}

void to_json(json& j, const Target& t) {
  j = json{{"id", t.ID},
           {"name", t.Name},
           {"protocol", t.Protocol},
           {"host", t.Host},
           {"port", t.Port},
           {"username", t.Username},
           {"auth_method", t.AuthMethod},
           {"host_key", t.HostKey},
           {"description", t.Description},
           {"keyboard_layout", t.Layout},
           {"folder", t.Folder},
           {"has_secret", t.HasSecret},
           {"created_at", FormatTime(t.CreatedAt)}};
}

void to_json(json& j, const AccessSession& s) {
  j = json{{"id", s.ID},
           {"has_recording", s.HasRecording},
           {"recording_size", s.RecordingSize},
           {"recording_purged", s.RecordingPurged},
           {"username", s.Username},
           {"target_name", s.TargetName},
           {"protocol", s.Protocol},
           {"client_ip", s.ClientIP},
           {"started_at", FormatTime(s.StartedAt)},
           {"ended_at", s.EndedAt ? json(FormatTime(*s.EndedAt)) : json(nullptr)},
           {"end_reason", s.EndReason},
           {"bytes_in", s.BytesIn},
           {"bytes_out", s.BytesOut}};
}

void to_json(json& j, const Group& g) {
  j = json{{"id", g.ID},
           {"name", g.Name},
           {"description", g.Description},
           {"members", g.Members},
           {"targets", g.Targets},
           {"created_at", FormatTime(g.CreatedAt)}};
}

void from_json(const json& j, Group& g) {
  field(j, "id", g.ID);
  field(j, "name", g.Name);
  field(j, "description", g.Description);
  field(j, "members", g.Members);
  field(j, "targets", g.Targets);
}

void to_json(json& j, const Access& a) { j = json{{"users", a.Users}, {"groups", a.Groups}}; }

void from_json(const json& j, Access& a) {
  field(j, "users", a.Users);
  field(j, "groups", a.Groups);
}

void to_json(json& j, const Snippet& s) {
  j = json{{"id", s.ID}, {"name", s.Name}, {"command", s.Command}, {"run", s.Run}};
}

void from_json(const json& j, Snippet& s) {
  field(j, "id", s.ID);
  field(j, "name", s.Name);
  field(j, "command", s.Command);
  field(j, "run", s.Run);
}

void to_json(json& j, const WorkspaceItem& i) {
  j = json{{"target_id", i.TargetID}, {"sync", i.Sync}};
}

void from_json(const json& j, WorkspaceItem& i) {
  field(j, "target_id", i.TargetID);
  field(j, "sync", i.Sync);
}

void to_json(json& j, const Workspace& w) {
  j = json{{"id", w.ID},
           {"name", w.Name},
           {"layout", w.Layout},
           {"sync", w.Sync},
           {"items", w.Items},
           {"updated_at", FormatTime(w.UpdatedAt)}};
}

void from_json(const json& j, Workspace& w) {
  field(j, "id", w.ID);
  field(j, "name", w.Name);
  field(j, "layout", w.Layout);
  field(j, "sync", w.Sync);
  field(j, "items", w.Items);
}

void to_json(json& j, const Prefs& p) { j = json{{"theme", p.Theme}}; }

void from_json(const json& j, Prefs& p) { field(j, "theme", p.Theme); }

}  // namespace kiv::store
