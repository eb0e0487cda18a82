/*
 * Reads typed members out of JSON replies and reports a wrong type as an error value. The readers
 * share one path: member finds the value, or gives null for the reader's zero value; the reader
 * then checks the type before it copies the value out, because get would throw on a mismatch.
 */
#include "browser/actions/reply.h"

namespace browser::actions {
namespace {

using nlohmann::json;

// The member, or null when absent, null, or the parent is not an object.
const json* member(const json& object, std::string_view key) {
  // The result points into `object`, so it is valid only as long as that is; the readers hand out
  // copies instead.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

core::Error type_mismatch(const json& value, std::string_view want) {
  return core::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                     std::string(want));
}

core::Result<std::string> read_text(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return core::fail(type_mismatch(*v, "string"));
  return v->get<std::string>();
}

core::Result<std::int64_t> read_integer(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr) return std::int64_t{0};
  // A floating-point number is refused even when it is whole: 3.0 fails with "json: cannot
  // unmarshal number into int64".
  if (!v->is_number_integer()) return core::fail(type_mismatch(*v, "int64"));
  return v->get<std::int64_t>();
}

core::Result<std::vector<std::int64_t>> read_integers(const json& object, std::string_view key) {
  std::vector<std::int64_t> out;
  const json* v = member(object, key);
  if (v == nullptr) return out;
  if (!v->is_array()) return core::fail(type_mismatch(*v, "[]int64"));
  for (const json& item : *v) {
    // Unlike a null member, a null item is an error, and one bad item discards the whole list.
    if (!item.is_number_integer()) return core::fail(type_mismatch(item, "int64"));
    out.push_back(item.get<std::int64_t>());
  }
  return out;
}

core::Result<json> read_object(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr) return json::object();
  if (!v->is_object()) return core::fail(type_mismatch(*v, "object"));
  return *v;
}

}  // namespace browser::actions
