// Writing data files: the two fixed writes (add a row, update by key), the
// text form of parameter values, and the per-file write lock.

#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "internal/base/fsutil.hpp"
#include "internal/base/json.hpp"
#include "internal/data/datafile.hpp"
#include "internal/data/datafile_internal.hpp"
#include "internal/data/datafile_io.hpp"
#include "internal/data/datafile_text.hpp"

namespace tarnel::data {

// ---- records ----------------------------------------------------------------

nlohmann::ordered_json ToJson(const ColumnMap& m) {
  // The ordered object keeps insertion order, so "column" comes out before "param".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["column"] = m.Column;
  j["param"] = m.Param;
  return j;
}

tarnel::Result<ColumnMap> ColumnMapFromJson(const nlohmann::json& j) {
  ColumnMap m;
  if (Error e = json::Get(j, "column", m.Column)) return Fail(e);
  if (Error e = json::Get(j, "param", m.Param)) return Fail(e);
  return m;
}

// ---- text form of values --------------------------------------------------------

namespace {

// Whole numbers as plain integers, so that numeric keys match the cells that
// hold them; other numbers in their shortest form that reads back the same,
// with an exponent only for very small or very large magnitudes.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Takes negative zero too, which to_chars would write as "-0".
  if (v == 0) return "0";
  char buf[64];
  // Fixed form keeps a key such as 1500000.0 as "1500000". Below 1e21 there are at most 21 digits
  // and a sign, well within buf.
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  // The scientific form is written first just to learn the decimal exponent. 0.0001 gives "1e-04",
  // so -4 and fixed form "0.0001"; 0.00001234 gives -5 and stays "1.234e-05".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d.ddde±XX, shortest digits
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21) {
    return fmt::format("{}e{}{:02}", sci.substr(0, e), exp < 0 ? '-' : '+', std::abs(exp));
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// A null pointer means the parameter is absent. JSON null, strings, lists and objects fall through
// to Text.
CellKind kindOfValue(const nlohmann::json* v) {
  if (v == nullptr) return CellKind::Text;
  if (v->is_number()) return CellKind::Number;
  if (v->is_boolean()) return CellKind::Bool;
  return CellKind::Text;
}

// The pointer returned points into params, so it is good only while params lives. Null means the
// name is absent, which differs from a parameter that holds JSON null.
const nlohmann::json* param(const nlohmann::json& params, const std::string& name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::string paramText(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers must be taken before the general number test, which they also pass: through a double,
  // 9007199254740993 would come out as 9007199254740992.
  if (v->is_number_integer()) return v->dump();
  if (v->is_number()) return numberText(v->get<double>());
  return v->dump();  // lists and objects as their JSON text
}

// A header matches by its own trimmed text or by the name ident() makes of it, both without regard
// to case. The first match from the left wins when headers repeat; -1 means none.
int indexOf(const std::vector<std::string>& header, std::string_view name) {
  std::string want = lowerText(trimSpace(name));
  for (size_t i = 0; i < header.size(); ++i) {
    if (lowerText(trimSpace(header[i])) == want || lowerText(ident(header[i], "")) == want) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// ---- the two writes -----------------------------------------------------------

Affected AppendRow(const std::string& table, const std::vector<ColumnMap>& columns,
                   const nlohmann::json& params, const config::DataConnection& conn) {
  return editFile(conn.Database, table, [&](CellRows rows) {
    EditOutcome out;
    // An empty sheet gets a blank header row first, so that rows[0] exists and the new row lands
    // at index 1.
    if (rows.empty()) rows.emplace_back();
    // This reference into rows stays usable because rows itself does not grow until the loop over
    // the columns is done.
    auto& header = rows[0];
    std::vector<std::string> row(header.size());
    // Taken before the push, this is the index the new row will have: 3 for a header and two data
    // rows.
    size_t row_index = rows.size();
    for (const ColumnMap& m : columns) {
      int idx = indexOf(header, m.Column);
      if (idx < 0) {
        // An unknown column is added at the right end of the header; the existing data rows are
        // not widened to match.
        header.push_back(m.Column);
        idx = static_cast<int>(header.size()) - 1;
      }
      if (row.size() <= static_cast<size_t>(idx)) row.resize(static_cast<size_t>(idx) + 1);
      const nlohmann::json* v = param(params, m.Param);
      row[static_cast<size_t>(idx)] = paramText(v);
      // The kind is kept beside the text because the number 5 and the string "5" both become the
      // text "5".
      out.Kinds[{row_index, static_cast<size_t>(idx)}] = kindOfValue(v);
    }
    rows.push_back(std::move(row));
    out.Rows = std::move(rows);
    out.Count = 1;
    return out;
  });
}

// Changes a private copy of the rows and hands it back in out.Rows only when every check has
// passed; on an error out.Err is set and out.Rows stays empty.
Affected UpdateRows(const std::string& table, const std::string& key_column,
                    const std::vector<ColumnMap>& columns, const nlohmann::json& params, int64_t max_rows,
                    const config::DataConnection& conn) {
  return editFile(conn.Database, table, [&](CellRows rows) {
    EditOutcome out;
    if (rows.empty()) {
      out.Err = NewError("la hoja está vacía");
      return out;
    }
    int key = indexOf(rows[0], key_column);
    if (key < 0) {
      out.Err = Errorf("la hoja no tiene la columna clave «%s»", key_column);
      return out;
    }
    // The key's value is looked up under the column name as given, then under its ident() form.
    const nlohmann::json* kv = param(params, key_column);
    if (kv == nullptr) {
      std::string alt = ident(key_column, "");
      kv = param(params, alt.empty() ? key_column : alt);
    }
    std::string key_text = paramText(kv);
    int64_t count = 0;
    for (size_t r = 1; r < rows.size(); ++r) {
      auto& row = rows[r];
      // Rows too short to reach the key column are passed over. The others are compared as text
      // with the cell trimmed: a numeric key 7 matches " 7 " but not "07", and case counts.
      if (row.size() <= static_cast<size_t>(key) || trimSpace(row[static_cast<size_t>(key)]) != key_text)
        continue;
      for (const ColumnMap& m : columns) {
        // Looked up again for every matching row, because the first one may have added the column
        // to the header and the next must find it there.
        int idx = indexOf(rows[0], m.Column);
        if (idx < 0) {
          rows[0].push_back(m.Column);
          idx = static_cast<int>(rows[0].size()) - 1;
        }
        if (row.size() <= static_cast<size_t>(idx)) row.resize(static_cast<size_t>(idx) + 1);
        const nlohmann::json* v = param(params, m.Param);
        row[static_cast<size_t>(idx)] = paramText(v);
        out.Kinds[{r, static_cast<size_t>(idx)}] = kindOfValue(v);
      }
      ++count;
    }
    out.Count = count;
    // Zero or a negative max_rows means no limit. With a limit of 10, the eleventh match refuses
    // the whole update, and Count still tells how many rows matched.
    if (max_rows > 0 && count > max_rows) {
      out.Err = Errorf("se actualizarían %d filas, más de las %d permitidas: no se ha tocado nada", count,
                       max_rows);
      return out;
    }
    out.Rows = std::move(rows);
    return out;
  });
}

// renameInto makes its final step through this pointer, so another function can be put in its
// place at run time. It must return 0 on success.
int (*renameOver)(const char* from, const char* to) = io::replace;

// ---- per-file lock ----------------------------------------------------------------

namespace {

// mu guards the map only, not the files. The weak pointers let a file's mutex die with its last
// FileLock.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

LockTable& lockTable() {
  static LockTable t;
  return t;
}

// Resolves links and dot segments, so that two spellings of one file share a mutex. If that fails,
// the path as given is the key.
std::string lockKey(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(fsutil::FromUtf8(path), ec);
  return ec ? path : fsutil::ToUtf8(p);
}

}  // namespace

struct FileLock::Impl {
  std::shared_ptr<std::mutex> mu;
  int across = -1;
  Error err;
};

// Takes the in-process mutex first, then the lock from lockAcross, and waits while another
// FileLock here holds the same file. A failed lockAcross does not throw: the caller must check
// err() before touching the file.
FileLock::FileLock(const std::string& path) : impl_(new Impl) {
  LockTable& t = lockTable();
  std::string key = lockKey(path);
  {
    std::lock_guard<std::mutex> g(t.mu);
    for (auto it = t.locks.begin(); it != t.locks.end();) {
      it = it->second.expired() ? t.locks.erase(it) : std::next(it);
    }
    // A new key gives an empty weak pointer, so lock() returns null and a mutex is made. Doing
    // this under t.mu keeps two threads from making two mutexes for one file.
    impl_->mu = t.locks[key].lock();
    if (!impl_->mu) {
      impl_->mu = std::make_shared<std::mutex>();
      t.locks[key] = impl_->mu;
    }
  }
  // Waits only after t.mu is released; waiting with it held would stop edits of unrelated files as
  // well.
  impl_->mu->lock();
  auto h = lockAcross(path);
  if (h) {
    impl_->across = *h;
  } else {
    impl_->err = h.error();
  }
}

FileLock::~FileLock() {
  unlockAcross(impl_->across);
  // Unlocked before impl_ goes, since impl_ may hold the last reference and destroying a locked
  // mutex is undefined.
  impl_->mu->unlock();
  delete impl_;
}

const Error& FileLock::err() const {
  return impl_->err;
}

// ---- replacing the file -------------------------------------------------------------

tarnel::Result<FileStamp> stampOf(const std::string& path) {
  io::Facts st;
  if (io::stat(path, st) != 0) return Fail(fsutil::MakePathError("stat", path, errno));
  FileStamp s;
  s.dev = st.dev;
  s.ino = st.ino;
  s.size = st.size;
  s.mtime_ns = st.mtime_ns;
  s.mode = st.mode;
  return s;
}

// Compares a fresh stamp with the one taken earlier. A file that can no longer be examined is an
// error too, so it counts as changed.
Error checkUnchanged(const std::string& path, const FileStamp& before) {
  auto now = stampOf(path);
  if (!now) return now.error();
  if (!(*now == before))
    return NewError("el archivo ha cambiado mientras se guardaba: no se ha tocado nada, vuelve a intentarlo");
  return {};
}

// Takes charge of tmp: on success it becomes path, and on either failure it is removed.
// held_message is reported for a failed replace whatever its cause.
Error renameInto(const std::string& tmp, const std::string& path, const FileStamp& before,
                 std::string_view held_message) {
  // Another program may have saved the file since it was read; replacing it
  // now would lose that save.
  if (Error e = checkUnchanged(path, before)) {
    io::remove(tmp);
    return e;
  }
  if (renameOver(tmp.c_str(), path.c_str()) != 0) {
    io::remove(tmp);
    return NewError(std::string(held_message));
  }
  return {};
}

// Writes the new content to a temporary file in the same folder and then swaps it in, so path
// holds either the old content or the new, never half. count is passed through to the result on
// success.
Affected replaceFile(const std::string& path, const FileStamp& before, std::string_view prefix,
                     std::string_view suffix, std::string_view data, std::string_view held_message,
                     int64_t count) {
  std::string folder = fsutil::ToUtf8(fsutil::FromUtf8(path).parent_path());
  // A bare name such as "ventas.csv" has no parent path, and the temporary file then goes to the
  // current folder.
  if (folder.empty()) folder = ".";
  std::string tmp;
  auto fd = createUnique(folder, prefix, suffix, tmp, 0600);
  if (!fd) return {0, fd.error()};
  // The new file takes the place of the old one, with the old one's access.
  Error err = writeAll(*fd, data, tmp);
  // The file starts as 0600 and gets the old mode only once written, so the wider access comes
  // with complete content.
  if (!err && io::setMode(*fd, before.mode) != 0) err = fsutil::MakePathError("chmod", tmp, errno);
  // Flushed before the rename, so that a crash cannot leave the final name on data that never
  // reached the disk.
  if (!err && io::sync(*fd) != 0) err = fsutil::MakePathError("sync", tmp, errno);
  // Close runs even after an earlier error, to free the descriptor, but its own error does not
  // hide the first one.
  if (::close(*fd) != 0 && !err) err = fsutil::MakePathError("close", tmp, errno);
  if (err) {
    io::remove(tmp);
    return {0, err};
  }
  if (Error e = renameInto(tmp, path, before, held_message)) return {0, e};
  return {count, {}};
}

namespace {

// The file an edit changes: the target of any symbolic links, so that the
// link stays and its file gets the change; a file with other hard links is
// refused, as replacing it would leave those names with the old content.
tarnel::Result<std::string> editTarget(const std::string& path) {
  auto real = io::realPath(path);
  if (!real) return Fail(fsutil::MakePathError("realpath", path, errno));
  std::string target = std::move(*real);
  io::Facts st;
  if (io::stat(target, st) != 0) return Fail(fsutil::MakePathError("stat", path, errno));
  if (!st.regular) return Fail(Errorf("«%s» no es un archivo", baseName(path)));
  // Checked explicitly because a rename needs write access to the folder, not to the file, and
  // would replace a read-only file.
  if (!st.writable) return Fail(Errorf("«%s» es de solo lectura: no se ha tocado nada", baseName(path)));
  if (st.links > 1)
    return Fail(Errorf("«%s» tiene otros enlaces a su contenido y guardarlo los rompería", baseName(path)));
  return target;
}

}  // namespace

Affected editFile(const std::string& path, const std::string& table, const Edit& edit) {
  if (Error e = statFile(path)) return {0, e};
  FileKind kind = kindOf(path);
  if (kind == FileKind::Other) return {0, notDataFile(path)};
  try {
    auto target = editTarget(path);
    if (!target) return {0, target.error()};
    // Locks the resolved target, so edits through a link and through the real name exclude each
    // other. The lock lasts until the return, covering the whole edit.
    FileLock lock(*target);
    if (lock.err()) return {0, lock.err()};
    return kind == FileKind::Delimited ? editCSV(*target, edit) : editWorkbook(*target, table, edit);
  } catch (const std::bad_alloc&) {
    return {0, Errorf("«%s» es demasiado grande para editarlo: no se ha tocado nada", baseName(path))};
  } catch (const std::exception& e) {
    return {0, Errorf("no se pudo editar «%s»: %s", baseName(path), e.what())};
  }
}

}  // namespace tarnel::data
