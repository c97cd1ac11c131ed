/*
 * Keeps applications' named text parameters in one sqlite table, where the app column separates
 * one application's rows from another's. Opening a handle checks the file before anything is
 * written to it, then creates the table and adds the parameters the package declares. A set stands
 * alone unless a group is open; within a group the first failed set is remembered on the handle,
 * and the commit then rolls the whole group back. Names beginning with "root." are refused by add
 * and set, and two of them are answered from the device profile instead of the table.
 */
#include "platform/param/cam_param.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/device/device_profile.h"
#include "platform/device/json_depth.h"

G_DEFINE_QUARK(cam-param-error-quark, cam_param_error)

struct _CamParam {
  sqlite3* db = nullptr;
  std::string app;
  std::string path;
  // Device and inode identify the file itself rather than its path, so still_in_place can notice
  // another file under the same name.
  dev_t device = 0;          // the database file that was opened
  ino_t inode = 0;
  bool in_group = false;     // between cam_param_begin and commit / rollback
  // While this is non-empty, cam_param_commit rolls back instead of committing. Later failures do
  // not overwrite it; begin and rollback clear it.
  std::string group_failure; // the first failed set of the group
};

namespace {

// Both limits count bytes, not characters, and are inclusive: a name of 256 bytes passes and one
// of 257 is refused.
constexpr size_t kMaxNameLength = 256;
constexpr size_t kMaxValueLength = 64 * 1024;

// Empty when the file can be opened for writing, else why not ("cannot be
// written (Operation not permitted)" for a file made immutable).
std::string unwritable(const std::string& path) {
  // Without O_CREAT a missing file is reported as an error and not created by this test.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "";
  }
  return std::string("cannot be written (") + g_strerror(errno) + ")";
}

// sqlite's message, and why the file cannot be written when it cannot
// (sqlite says only "disk I/O error").
std::string db_reason(const CamParam* h, const char* message = nullptr) {
  if (!h->db) return "not open";
  // A message passed in wins over the connection's own. The result reads, for example, "disk I/O
  // error; the file cannot be written (Read-only file system)".
  std::string why = message ? message : sqlite3_errmsg(h->db);
  const std::string file = unwritable(h->path);
  if (!file.empty()) why += "; the file " + file;
  return why;
}

void set_store_error(GError** error, const CamParam* h, const char* what) {
  g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "parameter database %s: %s: %s", h->path.c_str(), what,
              db_reason(h).c_str());
}

bool exec(CamParam* h, const char* sql, GError** error) {
  char* msg = nullptr;
  // sqlite allocates msg, so it has to go back through sqlite3_free. Callers that pass no error
  // still get the false result, as g_set_error ignores a null target.
  if (sqlite3_exec(h->db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "parameter database %s: %s", h->path.c_str(),
                db_reason(h, msg).c_str());
    sqlite3_free(msg);
    return false;
  }
  return true;
}

// Runs a statement with text bindings; returns the sqlite result of the step.
int run(CamParam* h, const char* sql, std::initializer_list<const char*> args, std::string* out = nullptr) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(h->db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  int i = 1;
  // The list order gives the parameter numbers: its first entry is ?1, wherever ?1 stands in the
  // SQL text. SQLITE_TRANSIENT makes sqlite copy the text, so the strings need not outlive the
  // call.
  for (const char* a : args) sqlite3_bind_text(st, i++, a, -1, SQLITE_TRANSIENT);
  // One step is enough: an INSERT or UPDATE finishes in it with SQLITE_DONE, and a SELECT yields
  // its first row with SQLITE_ROW, or SQLITE_DONE when nothing matches. Callers tell "not found"
  // from a failure by that difference.
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW && out) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    *out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  return rc;
}

// A null error is allowed, for callers that want just the verdict, as apply_declarations does.
bool valid_name(const gchar* name, GError** error) {
  if (!name || !*name || strlen(name) > kMaxNameLength || !g_utf8_validate(name, -1, nullptr)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "invalid parameter name");
    return false;
  }
  return true;
}

// Unlike a name, a value may be empty; it must still be non-null, valid UTF-8 and at most 64 KiB.
bool valid_value(const gchar* value, GError** error) {
  if (!value || strlen(value) > kMaxValueLength || !g_utf8_validate(value, -1, nullptr)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "invalid parameter value");
    return false;
  }
  return true;
}

// The database file removed or replaced while the handle is open: sqlite
// would go on writing into the removed file, and every setting stored from
// then on would be gone at the next start.
bool still_in_place(const CamParam* h, GError** error) {
  // The stat goes by path and so describes whatever file has that name now. If a copy was renamed
  // over the database, the path exists but the inode differs, and the error says "replaced"; with
  // no file there it says "removed".
  GStatBuf st;
  const bool present = g_stat(h->path.c_str(), &st) == 0;
  if (present && st.st_dev == h->device && st.st_ino == h->inode) return true;
  g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR,
              "parameter database %s was %s while the program ran; nothing more is stored (restart to open it anew)",
              h->path.c_str(), present ? "replaced" : "removed");
  return false;
}

// The dot belongs to the prefix: "root.Video.Rotation" is a camera parameter, "rootPath" is not.
bool is_camera_parameter(const gchar* name) {
  return g_str_has_prefix(name, "root.");
}

// Creates the parameters the package declares, keeping existing values.
bool apply_declarations(CamParam* h, GError** error) {
  const auto& profile = camplatform::device_profile_or_exit();
  std::string file = profile.package_dir + "parameters.json";
  // A package without a declarations file is valid and simply declares nothing.
  if (!g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) return true;
  gchar* text = nullptr;
  gsize length = 0;
  GError* err = nullptr;
  if (!g_file_get_contents(file.c_str(), &text, &length, &err)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "parameter declarations %s: %s", file.c_str(),
                err->message);
    g_error_free(err);
    return false;
  }
  // From here on the text is freed on whichever path returns; text itself stays usable until then.
  g_autofree gchar* owned = text;
  std::string too_deep;
  // The nesting is measured before json-glib parses the text, so a document that is too deep is
  // refused without being parsed.
  if (!camplatform::json_depth_within(std::string_view(text, length), camplatform::kJsonMaxDepth, too_deep)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "parameter declarations %s: %s", file.c_str(),
                too_deep.c_str());
    return false;
  }
  g_autoptr(JsonParser) parser = json_parser_new();
  if (!json_parser_load_from_data(parser, text, static_cast<gssize>(length), &err)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "parameter declarations %s: %s", file.c_str(),
                err->message);
    g_error_free(err);
    return false;
  }
  // The root is null for an empty document; that case ends in the "expected an object" error
  // below.
  JsonNode* root = json_parser_get_root(parser);
  JsonArray* arr = nullptr;
  if (root && JSON_NODE_HOLDS_OBJECT(root)) {
    JsonObject* o = json_node_get_object(root);
    if (json_object_has_member(o, "parameters") && JSON_NODE_HOLDS_ARRAY(json_object_get_member(o, "parameters")))
      arr = json_object_get_array_member(o, "parameters");
  }
  if (!arr) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR,
                "parameter declarations %s: expected an object with a \"parameters\" array", file.c_str());
    return false;
  }
  // One transaction covers the whole list, so a bad entry in the middle leaves none of the earlier
  // ones behind. IMMEDIATE takes the write lock now, so waiting for another writer happens here
  // and not halfway through the loop.
  if (!exec(h, "BEGIN IMMEDIATE", error)) return false;
  for (guint i = 0; i < json_array_get_length(arr); ++i) {
    JsonNode* e = json_array_get_element(arr, i);
    JsonObject* o = JSON_NODE_HOLDS_OBJECT(e) ? json_node_get_object(e) : nullptr;
    const char* name = o && json_object_has_member(o, "name") ? json_object_get_string_member(o, "name") : nullptr;
    // A missing value is declared as "0". A JSON number such as 5 gives a null string here and is
    // refused below, since values are text.
    const char* value = o && json_object_has_member(o, "value") ? json_object_get_string_member(o, "value") : "0";
    if (!name || !value || !valid_name(name, nullptr) || !valid_value(value, nullptr)) {
      exec(h, "ROLLBACK", nullptr);
      g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR,
                  "parameter declarations %s: entry %u needs a \"name\" and a text \"value\"", file.c_str(), i);
      return false;
    }
    // OR IGNORE passes over a row whose (app, name) exists already. If the table holds "7" and the
    // package declares "3", the "7" stays.
    if (run(h, "INSERT OR IGNORE INTO parameters(app, name, value) VALUES(?1, ?2, ?3)", {h->app.c_str(), name, value}) !=
        SQLITE_DONE) {
      // The error is built before the ROLLBACK, because another statement on the connection would
      // replace sqlite's message.
      set_store_error(error, h, "declaring parameters");
      exec(h, "ROLLBACK", nullptr);
      return false;
    }
  }
  // If the COMMIT fails, cam_param_new frees the handle, and closing the connection abandons the
  // transaction.
  return exec(h, "COMMIT", error);
}

// A database of another layout is not ours to change: empty (new), or with
// the table parameters(app, name, value) keyed by (app, name). False with
// the reason otherwise.
bool layout_is_ours(CamParam* h, std::string& why) {
  std::string objects;
  if (run(h, "SELECT count(*) FROM sqlite_master", {}, &objects) != SQLITE_ROW) {
    why = sqlite3_errmsg(h->db);
    return false;
  }
  // The count covers tables and indexes alike and arrives as text. Zero means a new database,
  // whose table cam_param_new creates afterwards.
  if (objects == "0") return true;
  struct Column {
    std::string name, type;
    bool not_null;
    int key;
  };
  std::vector<Column> columns;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h->db, "PRAGMA table_info(parameters)", -1, &st, nullptr) != SQLITE_OK) {
    why = sqlite3_errmsg(h->db);
    return false;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto text = [st](int i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      return std::string(t ? reinterpret_cast<const char*>(t) : "");
    };
    // table_info yields the name in column 1, the type in 2, the NOT NULL flag in 3 and the place
    // in the primary key in 5. That place counts from 1 and is 0 for a column outside the key.
    columns.push_back({text(1), text(2), sqlite3_column_int(st, 3) != 0, sqlite3_column_int(st, 5)});
  }
  sqlite3_finalize(st);
  // table_info gives no rows, rather than an error, for a table that does not exist.
  if (columns.empty()) {
    why = "it holds tables of another kind and no parameters table";
    return false;
  }
  const Column expected[] = {{"app", "TEXT", true, 1}, {"name", "TEXT", true, 2}, {"value", "TEXT", true, 0}};
  // The count is checked first because the loop indexes columns up to 2. Type names are compared
  // without regard to case, so "text" matches, while column names must match exactly.
  bool same = columns.size() == 3;
  for (size_t i = 0; same && i < 3; ++i)
    same = columns[i].name == expected[i].name && g_ascii_strcasecmp(columns[i].type.c_str(), "TEXT") == 0 &&
           columns[i].not_null == expected[i].not_null && columns[i].key == expected[i].key;
  if (!same) {
    why = "its parameters table has another layout than parameters(app, name, value) keyed by (app, name)";
    return false;
  }
  return true;
}

// One UPDATE of an application parameter.
gboolean set_value(CamParam* h, const gchar* name, const gchar* value, GError** error) {
  if (!h || !h->db) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "no parameter handle");
    return FALSE;
  }
  if (!valid_name(name, error) || !valid_value(value, error)) return FALSE;
  if (is_camera_parameter(name)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_READ_ONLY_ERROR, "%s is a camera parameter", name);
    return FALSE;
  }
  // Inside a group the check is left to cam_param_begin and cam_param_commit, which do it once
  // each.
  if (!h->in_group && !still_in_place(h, error)) return FALSE;
  // An UPDATE creates no row, so a parameter has to be declared or added before it can be set.
  int rc = run(h, "UPDATE parameters SET value = ?3 WHERE app = ?1 AND name = ?2", {h->app.c_str(), name, value});
  if (rc != SQLITE_DONE) {
    set_store_error(error, h, "storing a parameter");
    return FALSE;
  }
  // sqlite counts matched rows even when the new value equals the old one, so zero means that the
  // parameter does not exist.
  if (sqlite3_changes(h->db) == 0) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_NOT_FOUND_ERROR, "no parameter %s", name);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// On success the caller owns the handle and releases it with cam_param_free. On failure null is
// returned and whatever had been opened is closed again.
CamParam* cam_param_new(const gchar* app_name, GError** error) {
  if (!app_name || !*app_name) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_INVALID_ERROR, "no application name");
    return nullptr;
  }
  const auto& profile = camplatform::device_profile_or_exit();
  auto* h = new CamParam;
  h->app = app_name;
  if (g_mkdir_with_parents(profile.state_dir.c_str(), 0700) != 0) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "state directory %s cannot be created: %s",
                profile.state_dir.c_str(), g_strerror(errno));
    delete h;
    return nullptr;
  }
  gchar* path = g_build_filename(profile.state_dir.c_str(), "parameters.sqlite", nullptr);
  h->path = path;
  g_free(path);

  // A file of no bytes is no database of ours (a new one does not exist
  // yet): something truncated it, and the settings it held are lost.
  GStatBuf st;
  // This has to come before the open: sqlite treats a file of no bytes as a new database and would
  // fill it without complaint.
  if (g_stat(h->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR,
                "parameter database %s is damaged or not a database (it is empty); it has been left as it is",
                h->path.c_str());
    delete h;
    return nullptr;
  }
  // sqlite usually provides a connection even when opening fails. Its message can then be read for
  // the error, and cam_param_free closes it.
  bool ok = sqlite3_open_v2(h->path.c_str(), &h->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (!ok) {
    set_store_error(error, h, "cannot be opened");
  } else {
    // A lock held by another connection is waited for up to 5000 ms before a statement fails as
    // busy.
    sqlite3_busy_timeout(h->db, 5000);
    // A damaged file is reported and left alone: the settings in it may
    // still be rescued by hand, and silently starting over would lose them.
    std::string check;
    // An intact database answers with the single row "ok". Damage gives a row describing it, and a
    // file that is no database fails the step, so both the result code and the text are tested.
    int rc = run(h, "PRAGMA quick_check", {}, &check);
    if (rc != SQLITE_ROW || check != "ok") {
      g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR,
                  "parameter database %s is damaged or not a database (%s); it has been left as it is",
                  h->path.c_str(), rc == SQLITE_ROW ? check.c_str() : sqlite3_errmsg(h->db));
      ok = false;
    }
    // sqlite opens a file it cannot write (made immutable, another owner's)
    // for reading only, and every save would fail later.
    if (ok && sqlite3_db_readonly(h->db, "main") == 1) {
      const std::string why = unwritable(h->path);
      g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "parameter database %s %s; it has been left as it is",
                  h->path.c_str(), why.empty() ? "was opened for reading only" : why.c_str());
      ok = false;
    }
    std::string why;
    // The layout is examined before the statements below, as they would already change a foreign
    // database.
    if (ok && !layout_is_ours(h, why)) {
      g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR,
                  "parameter database %s is damaged or not a database (%s); it has been left as it is",
                  h->path.c_str(), why.c_str());
      ok = false;
    }
  }
  // A rollback journal, not WAL: WAL maps its index file into memory, and
  // a write into that mapping once the file cannot be written (made
  // immutable, its disk gone) kills the process with SIGBUS; with plain
  // writes it is an error that is reported.
  ok = ok && exec(h, "PRAGMA journal_mode=DELETE", error) && exec(h, "PRAGMA synchronous=FULL", error) &&
       exec(h,
            "CREATE TABLE IF NOT EXISTS parameters(app TEXT NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL, "
            "PRIMARY KEY(app, name))",
            error) &&
       apply_declarations(h, error);
  // Taken after the table has been created, when the file surely exists on disk. These are the
  // values still_in_place compares with later.
  if (ok && g_stat(h->path.c_str(), &st) == 0) {
    h->device = st.st_dev;
    h->inode = st.st_ino;
  }
  if (!ok) {
    cam_param_free(h);
    return nullptr;
  }
  return h;
}

void cam_param_free(CamParam* handle) {
  if (!handle) return;
  // Closing with a group still open discards its sets, as sqlite rolls back an unfinished
  // transaction.
  if (handle->db) sqlite3_close_v2(handle->db);
  delete handle;
}

gboolean cam_param_add(CamParam* h, const gchar* name, const gchar* initial_value, const gchar* type,
                       GError** error) {
  (void)type;
  if (!h || !h->db) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "no parameter handle");
    return FALSE;
  }
  if (!valid_name(name, error) || !valid_value(initial_value, error)) return FALSE;
  if (is_camera_parameter(name)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_READ_ONLY_ERROR, "%s is a camera parameter", name);
    return FALSE;
  }
  // The insert and the test for an existing name are one statement, so no other writer can slip in
  // between. In an open group the new row belongs to that transaction and goes with a rollback.
  int rc = run(h, "INSERT OR IGNORE INTO parameters(app, name, value) VALUES(?1, ?2, ?3)",
               {h->app.c_str(), name, initial_value});
  if (rc != SQLITE_DONE) {
    set_store_error(error, h, "adding a parameter");
    return FALSE;
  }
  // No changed row means that OR IGNORE met an existing name; its stored value is kept.
  if (sqlite3_changes(h->db) == 0) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_ADDED_ERROR, "parameter %s already exists", name);
    return FALSE;
  }
  return TRUE;
}

gboolean cam_param_set(CamParam* h, const gchar* name, const gchar* value, gboolean do_sync, GError** error) {
  (void)do_sync;  // every write is synchronous: the database runs with synchronous=FULL
  // The error is collected locally because the caller may pass null, while the group still needs
  // the message for cam_param_commit.
  GError* local = nullptr;
  const gboolean ok = set_value(h, name, value, &local);
  // Just the first failure is kept, since it is the one that cam_param_commit reports.
  if (!ok && h && h->in_group && h->group_failure.empty())
    h->group_failure = std::string(name ? name : "(no name)") + ": " + (local ? local->message : "not stored");
  if (local) g_propagate_error(error, local);
  return ok;
}

gboolean cam_param_begin(CamParam* h, GError** error) {
  if (!h || !h->db) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "no parameter handle");
    return FALSE;
  }
  if (h->in_group) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "parameter database %s: a group is open already",
                h->path.c_str());
    return FALSE;
  }
  if (!still_in_place(h, error)) return FALSE;
  // Taking the write lock at once makes a busy database fail here, before the caller has made any
  // sets.
  if (!exec(h, "BEGIN IMMEDIATE", error)) return FALSE;
  // Set after BEGIN succeeded, so a failed begin leaves no group open and may be tried again.
  h->in_group = true;
  h->group_failure.clear();
  return TRUE;
}

gboolean cam_param_commit(CamParam* h, GError** error) {
  if (!h || !h->db || !h->in_group) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "no group of sets is open");
    return FALSE;
  }
  // A failed set spoils the group even if the caller ignored its result. With sets A, B and C
  // where B does not exist, A and C are dropped too and the message names B.
  if (!h->group_failure.empty()) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR,
                "parameter database %s: nothing of the group was stored, as one set failed (%s)", h->path.c_str(),
                h->group_failure.c_str());
    cam_param_rollback(h);
    return FALSE;
  }
  GError* local = nullptr;
  // Both calls fill local when they fail, which the use of local->message below relies on. COMMIT
  // is not attempted once the file has been removed or replaced.
  if (!still_in_place(h, &local) || !exec(h, "COMMIT", &local)) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "nothing of the group was stored: %s", local->message);
    g_error_free(local);
    // Besides undoing the sets this closes the group, so the next cam_param_begin is not refused.
    cam_param_rollback(h);
    return FALSE;
  }
  h->in_group = false;
  return TRUE;
}

void cam_param_rollback(CamParam* h) {
  // Without an open group this does nothing, so a caller may also roll back after a failed commit,
  // which has already done so.
  if (!h || !h->db || !h->in_group) return;
  // A failed COMMIT may have ended the transaction already.
  if (!sqlite3_get_autocommit(h->db)) exec(h, "ROLLBACK", nullptr);
  // The group counts as closed whatever the ROLLBACK returned.
  h->in_group = false;
  h->group_failure.clear();
}

gboolean cam_param_get(CamParam* h, const gchar* name, gchar** value, GError** error) {
  if (!h || !h->db) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_STORE_ERROR, "no parameter handle");
    return FALSE;
  }
  // On success *value is a new string that the caller frees with g_free; on failure it is left
  // untouched.
  if (!valid_name(name, error) || !value) return FALSE;
  const auto& profile = camplatform::device_profile_or_exit();
  // The profile's names are matched before the table is asked, so a stored row of the same name
  // would not be seen.
  if (g_strcmp0(name, "root.Video.Rotation") == 0) {
    *value = g_strdup_printf("%d", profile.rotation);
    return TRUE;
  }
  if (g_strcmp0(name, "root.Device.ModelName") == 0) {
    *value = g_strdup(profile.product_name.c_str());
    return TRUE;
  }
  std::string out;
  // Within a group this reads over the same connection, so it already sees values that were set
  // but not yet committed.
  int rc = run(h, "SELECT value FROM parameters WHERE app = ?1 AND name = ?2", {h->app.c_str(), name}, &out);
  if (rc == SQLITE_ROW) {
    *value = g_strdup(out.c_str());
    return TRUE;
  }
  if (rc == SQLITE_DONE) {
    g_set_error(error, CAM_PARAM_ERROR, CAM_PARAM_NOT_FOUND_ERROR, "no parameter %s", name);
  } else {
    set_store_error(error, h, "reading a parameter");
  }
  return FALSE;
}
