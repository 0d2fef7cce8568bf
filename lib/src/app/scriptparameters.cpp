/*
 * Keeps script parameter values and their enabled flags in a list sorted by key, and moves that
 * list to and from a JSON file. Lookups, updates and loading share one binary search, so the list
 * has to stay in byte-wise key order. Updates and loading both go through entry(), which inserts
 * at the position found and so keeps that order. Saving walks the same list, so the file comes out
 * sorted too.
 */
#include "app/scriptparameters.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/log.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qx {

namespace {

const string_t k_scriptparameters = qx_STRING_LITERAL("scriptparameters");
const string_t k_key = qx_STRING_LITERAL("key");
const string_t k_value = qx_STRING_LITERAL("value");
const string_t k_is_enabled = qx_STRING_LITERAL("is_enabled");

// Joins the file name after the last '/' and the parameter name with '|': "/a/b/crop.lua" and
// "width" give "crop.lua|width". The folder is dropped, so scripts with the same file name in
// different folders share their entries. Null arguments count as empty text, and the '|' is there
// regardless.
String parameter_key(const char* script_path, const char* name)
{
    const char* slash = script_path ? std::strrchr(script_path, '/') : nullptr;
    const char* file = slash ? slash + 1 : (script_path ? script_path : "");
    std::string key = std::string(file) + "|" + (name ? name : "");
    return String(key.c_str());
}

// The first entry whose key is not below `key` (byte-wise).
template <class Entries>
auto lower_bound_key(Entries& entries, const String& key)
{
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const std::unique_ptr<ScriptParameterEntry>& e, const String& k) {
                                return std::strcmp(e->key.c_str(), k.c_str()) < 0;
                            });
}

}  // namespace

// Finds the entry for the key or creates it at its sorted place. The list holds pointers to the
// entries, so a returned entry stays where it is when later inserts shift the list.
ScriptParameterEntry* ScriptParameters::entry(const String& key)
{
    if (key.isEmpty())
        return nullptr;
    auto it = lower_bound_key(m_entries, key);
    // The search yields the first key not below the wanted one, which may be a different key,
    // hence the equality test.
    if (it != m_entries.end() && (*it)->key == key)
        return it->get();
    auto created = std::make_unique<ScriptParameterEntry>();
    created->key = key;
    return m_entries.insert(it, std::move(created))->get();
}

// On a miss it returns false and leaves both outputs untouched; either output may be null if the
// caller doesn't need it.
bool ScriptParameters::find(const char* script_path, const char* name, bool* enabled, String* value) const
{
    const String key = parameter_key(script_path, name);
    auto it = lower_bound_key(m_entries, key);
    if (it == m_entries.end() || (*it)->key != key)
        return false;
    if (enabled)
        *enabled = (*it)->is_enabled;
    if (value)
        *value = (*it)->value;
    return true;
}

void ScriptParameters::set(const char* script_path, const char* name, bool enabled, const char* value)
{
    if (ScriptParameterEntry* e = entry(parameter_key(script_path, name))) {
        e->is_enabled = enabled;
        e->value = String(value ? value : "");
    }
}

// Merges the file into the present entries without clearing them first. Valid JSON that lacks the
// list still counts as loaded.
bool ScriptParameters::load(const string_t* path)
{
    TextFile file;
    if (!path || !textfile_load(file, string_cstr(path))) {
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "unable to load script parameters");
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters loaded from: %s", string_cstr(path));
    Json json;
    if (!json_parse(json, &textfile_str(file))) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "unable to read script parameters");
        return false;
    }
    const jsonvalue_t* list = json_object_get(json_root(json), &k_scriptparameters);
    if (!list || list->type != JSONTYPE_Array)
        return true;
    for (const jsonvalue_t* it = json_next(list, nullptr); it; it = json_next(list, it)) {
        if (it->type != JSONTYPE_Object)
            continue;
        const jsonvalue_t* key = json_object_get(it, &k_key);
        if (!key || key->type != JSONTYPE_String)
            continue;
        ScriptParameterEntry* e = entry(String(key->text));
        if (!e)
            continue;  // an empty key
        // A missing member keeps what the entry already holds, so a repeated key overrides only
        // the members it brings. A value that is not a string becomes empty.
        if (const jsonvalue_t* value = json_object_get(it, &k_value))
            e->value = value->type == JSONTYPE_String ? String(value->text) : String();
        if (const jsonvalue_t* enabled = json_object_get(it, &k_is_enabled))
            e->is_enabled = enabled->type == JSONTYPE_True;
    }
    return true;
}

bool ScriptParameters::save(const string_t* path)
{
    if (!path)
        return false;
    const char* file = string_cstr(path);
    // With nothing to store the file is removed, and success means that no file remains.
    if (m_entries.empty()) {
        if (filesys_exists(file) && filesys_delete(file))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters file deleted: %s", file);
        return !filesys_exists(file);
    }

    JsonWriter w;
    jsonwriter_lock(w);
    jsonwriterblock_t root, list;
    bool ok = jsonwriter_begin(w, JSONTYPE_Object, root, true) &&
              jsonwriter_begin_member(w, JSONTYPE_Array, list, &k_scriptparameters, true);
    if (!ok) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to write script parameters");
        jsonwriter_unlock(w);
        return false;
    }
    for (const auto& e : m_entries) {
        jsonwriterblock_t item;
        if (!jsonwriter_begin(w, JSONTYPE_Object, item, true))
            continue;
        jsonwriter_add_string(w, &k_key, &e->key);
        jsonwriter_add_string(w, &k_value, &e->value);
        jsonwriter_add_bool(w, &k_is_enabled, e->is_enabled);
        jsonwriter_end(w);
    }
    // Closes the list; the next call closes the root object and yields the finished text.
    jsonwriter_end(w);
    const string_t* text = jsonwriter_end(w);
    ok = text && filesys_save_text(file, *text, FILEFLAG_SafeSave | FILEFLAG_Utf8Bom);
    if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "script parameters saved to: %s", file);
    else
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save script parameters");
    // Unlocked only after the text has been written out, since the text comes from the writer.
    jsonwriter_unlock(w);
    return ok;
}

}  // namespace qx
