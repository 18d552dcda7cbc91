/*
 * Stores registry keys and typed values in an SQLite file, one table of key paths and one of
 * values keyed by path and name, both compared case-insensitively. Every public method checks its
 * arguments, then passes a lambda to WithDatabase. WithDatabase holds the mutex, opens the file
 * once and keeps it open, creating it first for writing calls, and OpenAndPrepare sets it up and
 * upgrades its schema. The lambdas use self-finalizing Statements, multi-step writes run inside
 * InTransaction, and SQLite codes are mapped to kReg results by ToRegistryError.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Folders.h"
#include "platform/System.h"

namespace oru::platform {
namespace {

constexpr int kSchemaVersion = 1;
// Not an SQLite code: the hive belongs to a newer Host.
constexpr int kNewerSchema = -1;
constexpr auto kOpenRetryPause = std::chrono::milliseconds(20);
// Joins key segments, so "A\B\C" is the key C under B under A.
constexpr char kKeySeparator = '\\';

// NOCASE on both columns makes "Software\Oru" and "SOFTWARE\oru" the same key, and value names
// likewise.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS regkey (path TEXT PRIMARY KEY COLLATE NOCASE);"
    "CREATE TABLE IF NOT EXISTS regvalue ("
    "  path TEXT NOT NULL COLLATE NOCASE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY (path, name));";

// The low byte turns an extended code into its primary one: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
// SQLITE_BUSY, and so kRegBusy.
long ToRegistryError(int sqliteCode) {
    switch (sqliteCode & 0xFF) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return kRegSuccess;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kRegBusy;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_AUTH:
            return kRegAccessDenied;
        default:
            return kRegBadDatabase;
    }
}

// A statement that finalizes itself; binds text and blobs as transient copies.
class Statement {
  public:
    // A failed prepare is kept in code_; later binds then do nothing and Step returns that code,
    // so a chain of calls reports its first error.
    Statement(sqlite3* db, const char* sql) {
        code_ = sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return code_ == SQLITE_OK; }
    int code() const { return code_; }

    Statement& Bind(int index, std::string_view text) {
        if (code_ == SQLITE_OK) {
            // An empty view may carry a null pointer, which SQLite would bind as NULL; the
            // default value's name is the empty text, never NULL.
            static constexpr char kEmpty[] = "";
            code_ = sqlite3_bind_text(statement_, index, text.empty() ? kEmpty : text.data(),
                                      static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }
    Statement& Bind(int index, std::int64_t number) {
        if (code_ == SQLITE_OK) {
            code_ = sqlite3_bind_int64(statement_, index, number);
        }
        return *this;
    }
    Statement& Bind(int index, std::span<const std::uint8_t> bytes) {
        if (code_ == SQLITE_OK) {
            // A zero-length blob must still be a blob, never NULL.
            static constexpr std::uint8_t kNothing = 0;
            code_ = sqlite3_bind_blob(statement_, index, bytes.empty() ? &kNothing : bytes.data(),
                                      static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() {
        // Once code_ is SQLITE_DONE or an error, Step returns it without running the statement
        // again.
        if (code_ != SQLITE_OK && code_ != SQLITE_ROW) {
            return code_;
        }
        code_ = sqlite3_step(statement_);
        return code_;
    }
    sqlite3_stmt* get() const { return statement_; }

  private:
    sqlite3_stmt* statement_ = nullptr;
    int code_ = SQLITE_OK;
};

int Execute(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Runs `work` inside one immediate transaction; commits when it returns SQLITE_OK.
template <typename Work>
int InTransaction(sqlite3* db, Work work) {
    // IMMEDIATE takes the write lock now, so a busy database shows up here, after the busy
    // time-out, rather than midway through work.
    int code = Execute(db, "BEGIN IMMEDIATE");
    if (code != SQLITE_OK) {
        return code;
    }
    code = work();
    if (code == SQLITE_OK) {
        code = Execute(db, "COMMIT");
    }
    // A failure of work or of COMMIT itself rolls the whole transaction back.
    if (code != SQLITE_OK) {
        Execute(db, "ROLLBACK");
    }
    return code;
}

// SQLite takes lengths as int; anything longer would wrap in the casts to int below.
bool TooLong(std::string_view text) {
    return text.size() > static_cast<std::size_t>(INT32_MAX);
}

}  // namespace

struct Registry::Database {
    sqlite3* handle = nullptr;
    // Runs even when sqlite3_open_v2 failed, since SQLite hands out a handle that must still be
    // closed; a null handle is harmless.
    ~Database() { sqlite3_close_v2(handle); }
};

int Registry::OpenAndPrepare(Database& db) const {
    // No SQLITE_OPEN_CREATE: WithDatabase makes the file first, so reading calls never create one.
    int code = sqlite3_open_v2(file_.c_str(), &db.handle,
                               SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        return code;
    }
    // Makes later locking conflicts wait up to busyTimeout_ instead of failing at once.
    sqlite3_busy_timeout(db.handle, static_cast<int>(busyTimeout_.count()));
    sqlite3_extended_result_codes(db.handle, 1);
    int version = 0;
    {
        Statement query(db.handle, "PRAGMA user_version");
        code = query.Step();
        if (code != SQLITE_ROW) {
            return code;
        }
        version = sqlite3_column_int(query.get(), 0);
    }
    // Checked before the journal mode is set, since switching to WAL rewrites the header.
    if (version > kSchemaVersion) {
        return kNewerSchema;
    }
    // FULL syncs every WAL commit, so a committed value survives power loss.
    code = Execute(db.handle, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // Tables and version are set in one transaction, so a crash leaves both or neither; IF NOT
    // EXISTS makes a second process racing here harmless.
    if (code == SQLITE_OK && version < kSchemaVersion) {
        code = InTransaction(db.handle, [&] {
            int step = Execute(db.handle, kSchema);
            return step == SQLITE_OK ? Execute(db.handle, "PRAGMA user_version=1") : step;
        });
    }
    return code;
}

Registry::Registry(std::filesystem::path databaseFile, std::chrono::milliseconds busyTimeout)
    : file_(std::move(databaseFile)), busyTimeout_(busyTimeout) {}

Registry::~Registry() = default;

// Empty when the roaming folder is unknown, which WithDatabase then reports as kRegAccessDenied.
std::filesystem::path Registry::DefaultDatabasePath() {
    auto config = RoamingAppDataFolder();
    if (!config) {
        return {};
    }
    return *config / "oru-registry" / "HKCU.sqlite3";
}

// The mutex is held across opening and work, so calls on one Registry run one at a time. With
// create false a missing file gives kRegNotFound and nothing is made.
long Registry::WithDatabase(bool create, const std::function<long(Database&)>& work) {
    std::lock_guard guard(mutex_);
    if (!db_) {
        if (file_.empty()) {
            return kRegAccessDenied;
        }
        std::error_code error;
        if (!std::filesystem::exists(file_, error)) {
            if (!create) {
                return kRegNotFound;
            }
            // The hive holds pairing codes: the folder and the database are the user's alone.
            std::filesystem::create_directories(file_.parent_path(), error);
            ::chmod(file_.parent_path().c_str(), S_IRWXU);
            // 0600 limits the file to its owner, and O_NOFOLLOW refuses a symbolic link in its
            // place. The file is left empty for SQLite to fill; one that exists by now is simply
            // reopened.
            int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                return kRegAccessDenied;
            }
            ::close(fd);
        }
        // Two processes opening a new hive at once meet while one of them switches the
        // journal mode or creates the tables; SQLite reports that as busy at once rather
        // than waiting, so the opening is tried again until the busy time-out runs out.
        const auto deadline = std::chrono::steady_clock::now() + busyTimeout_;
        int code = SQLITE_BUSY;
        std::unique_ptr<Database> db;
        while (true) {
            db = std::make_unique<Database>();
            code = OpenAndPrepare(*db);
            // Only busy and locked are retried; success, a newer schema and other errors end the
            // loop.
            if ((code & 0xFF) != SQLITE_BUSY && (code & 0xFF) != SQLITE_LOCKED) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(kOpenRetryPause);
        }
        if (code == kNewerSchema) {
            // Written by a newer Host: leave it untouched rather than guess at its layout.
            DebugOutput("Registry database has a newer schema; not used");
            return kRegBadDatabase;
        }
        if (code != SQLITE_OK) {
            DebugOutput(std::string("Registry database unavailable: ") + sqlite3_errstr(code));
            return ToRegistryError(code);
        }
        // Cached only on success, so a failed opening is tried again by the next call.
        db_ = std::move(db);
    }
    long result = work(*db_);
    if (result == kRegBadDatabase) {
        // Open afresh next time: the file may have been repaired or replaced.
        db_.reset();
    }
    return result;
}

long Registry::QueryValue(std::string_view key, std::string_view name, RegValue& out) {
    if (TooLong(key) || TooLong(name)) {
        return kRegInvalidData;
    }
    return WithDatabase(false, [&](Database& db) {
        Statement query(db.handle, "SELECT type, data FROM regvalue WHERE path = ?1 AND name = ?2");
        int code = query.Bind(1, key).Bind(2, name).Step();
        if (code == SQLITE_DONE) {
            return kRegNotFound;
        }
        if (code != SQLITE_ROW) {
            return ToRegistryError(code);
        }
        out.type = static_cast<std::uint32_t>(sqlite3_column_int64(query.get(), 0));
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(query.get(), 1));
        const int size = sqlite3_column_bytes(query.get(), 1);
        // A zero-length blob comes back as a null pointer, which gives empty data rather than
        // reading from null.
        out.data.assign(bytes, bytes + (bytes == nullptr ? 0 : size));
        return kRegSuccess;
    });
}

namespace {

// Creating a key creates every key above it, as the Windows registry does.
int InsertKeyAndParents(sqlite3* db, std::string_view key) {
    // Inserts every prefix ending before a separator, then the whole key. For "A\B\C": end 0 finds
    // 1 and inserts "A", end 1 finds 3 and inserts "A\B", end 3 finds none and inserts "A\B\C".
    // The search starts at end+1, so a leading separator would be skipped; IsKeyPath rules that
    // out.
    Statement insert(db, "INSERT OR IGNORE INTO regkey (path) VALUES (?1)");
    if (!insert.ok()) {
        return insert.code();
    }
    for (std::size_t end = 0; end != std::string_view::npos;) {
        end = key.find(kKeySeparator, end + 1);
        std::string_view prefix = key.substr(0, end);
        // Resetting lets the one prepared insert be bound and run again for each prefix; OR IGNORE
        // lets keys that already exist pass.
        sqlite3_reset(insert.get());
        int code = sqlite3_bind_text(insert.get(), 1, prefix.data(),
                                     static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
        if (code == SQLITE_OK) {
            code = sqlite3_step(insert.get());
        }
        if (code != SQLITE_DONE) {
            return code;
        }
    }
    return SQLITE_OK;
}

// Rejects empty keys, a separator at either end and two separators in a row, so no segment is
// empty.
bool IsKeyPath(std::string_view key) {
    return !key.empty() && key.front() != kKeySeparator && key.back() != kKeySeparator &&
           key.find("\\\\") == std::string_view::npos;
}

}  // namespace

// The key, its parents and the value are written in one transaction. An existing value of that
// name gets the new type and data. The name is not checked as a path; an empty name stands for the
// key's default value.
long Registry::SetValue(std::string_view key, std::string_view name, std::uint32_t type,
                        std::span<const std::uint8_t> data) {
    if (!IsKeyPath(key) || TooLong(key) || TooLong(name) || data.size() > INT32_MAX) {
        return kRegInvalidData;
    }
    return WithDatabase(true, [&](Database& db) {
        return ToRegistryError(InTransaction(db.handle, [&] {
            int code = InsertKeyAndParents(db.handle, key);
            if (code != SQLITE_OK) {
                return code;
            }
            Statement upsert(
                db.handle,
                "INSERT INTO regvalue (path, name, type, data) VALUES (?1, ?2, ?3, ?4) "
                "ON CONFLICT (path, name) DO UPDATE SET type = excluded.type, "
                "data = excluded.data");
            code =
                upsert.Bind(1, key).Bind(2, name).Bind(3, std::int64_t{type}).Bind(4, data).Step();
            return code == SQLITE_DONE ? SQLITE_OK : code;
        }));
    });
}

// An existing key still succeeds, since the inserts ignore duplicates.
long Registry::CreateKey(std::string_view key) {
    if (!IsKeyPath(key) || TooLong(key)) {
        return kRegInvalidData;
    }
    return WithDatabase(true, [&](Database& db) {
        return ToRegistryError(
            InTransaction(db.handle, [&] { return InsertKeyAndParents(db.handle, key); }));
    });
}

// A missing file or missing row both give kRegNotFound; sqlite3_changes tells the two outcomes of
// a successful delete apart.
long Registry::DeleteValue(std::string_view key, std::string_view name) {
    if (TooLong(key) || TooLong(name)) {
        return kRegInvalidData;
    }
    return WithDatabase(false, [&](Database& db) {
        Statement remove(db.handle, "DELETE FROM regvalue WHERE path = ?1 AND name = ?2");
        int code = remove.Bind(1, key).Bind(2, name).Step();
        if (code != SQLITE_DONE) {
            return ToRegistryError(code);
        }
        return sqlite3_changes(db.handle) > 0 ? kRegSuccess : kRegNotFound;
    });
}

// Removes the key, every key below it and all their values in one transaction. For key "A\B",
// "a\b" and "A\B\C" match, but "A\BC" does not, because the matched prefix must end with the
// separator.
long Registry::DeleteKeyTree(std::string_view key) {
    if (!IsKeyPath(key) || TooLong(key)) {
        return kRegInvalidData;
    }
    return WithDatabase(false, [&](Database& db) {
        int removed = 0;
        int code = InTransaction(db.handle, [&] {
            // A sub-key's path starts with the key's path and a separator; NOCASE as for keys.
            constexpr const char* kUnder =
                "path = ?1 OR (length(path) > length(?1) AND "
                "substr(path, 1, length(?1) + 1) = (?1 || '\\') COLLATE NOCASE)";
            for (const char* sql : {"DELETE FROM regvalue WHERE ", "DELETE FROM regkey WHERE "}) {
                Statement remove(db.handle, (std::string(sql) + kUnder).c_str());
                int step = remove.Bind(1, key).Step();
                if (step != SQLITE_DONE) {
                    return step;
                }
                // Counts rows from both deletes, so a key with values but no regkey row still
                // counts as found.
                removed += sqlite3_changes(db.handle);
            }
            return SQLITE_OK;
        });
        if (code != SQLITE_OK) {
            return ToRegistryError(code);
        }
        return removed > 0 ? kRegSuccess : kRegNotFound;
    });
}

// Any error, including a missing file, reads as false.
bool Registry::KeyExists(std::string_view key) {
    if (TooLong(key)) {
        return false;
    }
    long result = WithDatabase(false, [&](Database& db) {
        Statement query(db.handle, "SELECT 1 FROM regkey WHERE path = ?1");
        int code = query.Bind(1, key).Step();
        return code == SQLITE_ROW    ? kRegSuccess
               : code == SQLITE_DONE ? kRegNotFound
                                     : ToRegistryError(code);
    });
    return result == kRegSuccess;
}

// The result of WithDatabase is dropped: an error returns whatever names were read so far, perhaps
// none. Without ORDER BY the order of the names is SQLite's.
std::vector<std::string> Registry::ValueNames(std::string_view key) {
    std::vector<std::string> names;
    if (TooLong(key)) {
        return names;
    }
    WithDatabase(false, [&](Database& db) {
        Statement query(db.handle, "SELECT name FROM regvalue WHERE path = ?1");
        query.Bind(1, key);
        int code = SQLITE_ROW;
        while ((code = query.Step()) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
            names.emplace_back(text == nullptr ? "" : text);
        }
        return code == SQLITE_DONE ? kRegSuccess : ToRegistryError(code);
    });
    return names;
}

}  // namespace oru::platform
