// From a JSON reply to the rows of a read.
#include "internal/base/json.hpp"
#include "internal/base/strutil.hpp"
#include "internal/httpapi/detail.hpp"
#include "internal/httpapi/httpapi.hpp"

namespace tarnel::httpapi {

namespace detail {
// The parser's exception stays here: its text becomes the error.
tarnel::Result<nlohmann::json> parse(std::string_view body) {
  // Checked before parsing, because copying a JSON value or writing it as text recurses once per
  // level of nesting.
  if (Error e = json::CheckDepth(body)) return Fail(e);
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(NewError(e.what()));
  }
}
}  // namespace detail

namespace {

// The value at a dotted path without copying it; nullptr where valueAt gives null.
const nlohmann::json* find(const nlohmann::json& v, std::string_view raw) {
  std::string_view path = strutil::TrimSpace(raw);
  if (path.empty()) return &v;
  const nlohmann::json* cur = &v;
  // For "b.c" on {"b":{"c":true}} the walk steps to "b", then to "c", and returns a pointer into
  // v, good only as long as v lives. Lists are not stepped into.
  for (const std::string& part : strutil::Split(path, ".")) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(part);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Gives one cell per column whatever the element is, so a row lines up with the names from
// columnsOf.
data::Row rowOf(const nlohmann::json& el, const std::vector<Column>& columns) {
  data::Row row;
  row.reserve(columns.size());
  for (const Column& c : columns) {
    if (el.is_object()) {
      const nlohmann::json* v = find(el, c.Field);
      row.push_back(v ? cell(*v) : data::Value(nullptr));
    } else if (strutil::TrimSpace(c.Field).empty()) {
      // An element that is not an object reads as an empty record, written null.
      row.push_back(std::string("null"));
    } else {
      row.push_back(nullptr);
    }
  }
  return row;
}

// Walks a reply as the parser reads it, building only the elements of the
// list at the root that become rows: the rest of the document (and every
// element past the row cap) is read for its validity and dropped. A member
// named twice counts by its last occurrence, as in a parsed document.
class RowWalker {
 public:
  using json = nlohmann::json;

  // columns is kept by reference and must outlive the walker. A blank root leaves root_ empty, so
  // the list is then expected at level 0, the top of the document.
  RowWalker(std::string_view root, const std::vector<Column>& columns, int64_t cap)
      : columns_(columns), cap_(cap) {
    std::string_view r = strutil::TrimSpace(root);
    if (!r.empty()) root_ = strutil::Split(r, ".");
  }

  // The handlers called by the parser return true to go on reading. Only parse_error returns
  // false, which makes sax_parse return false.
  bool null() { return scalar(nullptr); }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(v); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(v); }
  // The parser hands over its own buffer, so the text can be moved instead of copied.
  bool string(json::string_t& v) { return scalar(std::move(v)); }
  bool binary(json::binary_t& v) { return scalar(json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  // Kept until the member's value arrives: place compares it with the root, insert uses it as the
  // name.
  bool key(json::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool found() const { return found_; }
  bool truncated() const { return truncated_; }
  // Moves the rows out, so it is meant as the last call.
  std::vector<data::Row> take() { return std::move(rows_); }

 private:
  // The kind of container being read: an object on the way to the root, the list itself, a
  // container inside an element that is kept, or anything to be dropped. One frame exists per open
  // container, the innermost last.
  enum class Mode { Path, List, Build, Skip };
  struct Frame {
    Mode mode;
    size_t level = 0;      // Path: the steps of the root this object stands at
    json* node = nullptr;  // Build: the container being filled
    std::string key;       // objects: the member being read
  };
  // Where the next value falls, judged from the innermost frame: at a step of the root, directly
  // in the list, inside an element being built, or in a dropped part.
  enum class Where { Path, Element, Inside, Skip };

  void push(Mode mode, size_t level = 0, json* node = nullptr) {
    frames_.push_back(Frame{mode, level, node, {}});
  }

  // Sets level only for Path. With the root "d.items", the document itself is at level 0, the
  // value of "d" at 1 and that of "items" at 2, which equals root_.size() and is where the list
  // must be.
  Where place(size_t& level) const {
    if (frames_.empty()) {
      level = 0;
      return Where::Path;
    }
    const Frame& f = frames_.back();
    switch (f.mode) {
      case Mode::Path:
        // The index is in range because open pushes a Path frame only for a level below
        // root_.size().
        if (f.key != root_[f.level]) return Where::Skip;
        level = f.level + 1;
        return Where::Path;
      case Mode::List:
        return Where::Element;
      case Mode::Build:
        return Where::Inside;
      case Mode::Skip:
        break;
    }
    return Where::Skip;
  }

  // A value at a step of the root replaces whatever an earlier member of the
  // same name gave.
  void restart() {
    found_ = false;
    truncated_ = false;
    rows_.clear();
  }

  // Asked only when another element has arrived, so truncated_ means that one was really left out:
  // two elements under a cap of 2 never set it.
  bool full() {
    if (cap_ > 0 && static_cast<int64_t>(rows_.size()) >= cap_) {
      truncated_ = true;
      return true;
    }
    return false;
  }

  // Adds v to the container being built and returns its place there. That pointer stays good while
  // the child is open: the parent receives its next value only after the child's frame is popped,
  // so a growing array cannot move a child still being filled.
  json* insert(json v) {
    Frame& f = frames_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    // A repeated name finds the slot of the earlier member, and the assignment replaces its value.
    json& slot = (*f.node)[f.key];
    slot = std::move(v);
    return &slot;
  }

  bool scalar(json v) {
    size_t level = 0;
    switch (place(level)) {
      // A scalar cannot be the list or lead to it, so found_ stays false: {"d":{"items":[]},"d":5}
      // ends without a list.
      case Where::Path:
        restart();
        break;
      case Where::Element:
        if (!full()) rows_.push_back(rowOf(v, columns_));
        break;
      case Where::Inside:
        insert(std::move(v));
        break;
      case Where::Skip:
        break;
    }
    return true;
  }

  // Each branch pushes exactly one frame, as close pops one for each container that ends.
  bool open(json v) {
    // Read before v is moved from.
    const bool array = v.is_array();
    size_t level = 0;
    switch (place(level)) {
      case Where::Path:
        restart();
        // An array at the root's last step is the list, and an object before that step leads on.
        // An object at the end or an array on the way can do neither, so it is skipped and found_
        // stays false.
        if (level == root_.size() && array) {
          found_ = true;
          push(Mode::List);
        } else if (level < root_.size() && !array) {
          push(Mode::Path, level);
        } else {
          push(Mode::Skip);
        }
        break;
      case Where::Element:
        if (full()) {
          push(Mode::Skip);
        } else {
          // One element is built at a time, so a single member can hold it and the frames can
          // point into it.
          element_ = std::move(v);
          push(Mode::Build, 0, &element_);
        }
        break;
      case Where::Inside:
        push(Mode::Build, 0, insert(std::move(v)));
        break;
      case Where::Skip:
        push(Mode::Skip);
        break;
    }
    return true;
  }

  // The row is made when the outermost container of an element closes, that is, when the frame
  // below is no longer Build. Inner containers leave their parent's Build frame on top and add
  // nothing. The cap was already tested when the element opened.
  bool close() {
    const bool built = frames_.back().mode == Mode::Build;
    frames_.pop_back();
    if (built && (frames_.empty() || frames_.back().mode != Mode::Build)) {
      rows_.push_back(rowOf(element_, columns_));
      element_ = nullptr;
    }
    return true;
  }

  const std::vector<Column>& columns_;
  const int64_t cap_;
  std::vector<std::string> root_;
  std::vector<Frame> frames_;
  json element_;
  std::vector<data::Row> rows_;
  bool found_ = false;
  bool truncated_ = false;
  std::string error_;
};

struct Walked {
  std::vector<data::Row> Rows;
  bool Truncated = false;
};

tarnel::Result<Walked> walk(std::string_view body, std::string_view root, const std::vector<Column>& columns,
                            int64_t cap) {
  // The depth is tested before the walk, so the frames and the element being built stay shallow.
  if (Error e = json::CheckDepth(body)) return Fail(Errorf("la respuesta no es JSON: %w", e));
  RowWalker w(root, columns, cap);
  bool ok = false;
  // Syntax errors arrive through parse_error and a false result; the catch is for exceptions
  // thrown while values are built.
  try {
    ok = nlohmann::json::sax_parse(body.begin(), body.end(), &w);
  } catch (const std::exception& e) {
    return Fail(Errorf("la respuesta no es JSON: %s", e.what()));
  }
  if (!ok) return Fail(Errorf("la respuesta no es JSON: %s", w.error()));
  // Reached only after the whole body has parsed, so a broken reply is reported as no JSON and not
  // as a missing list.
  if (!w.found()) {
    std::string_view shown = strutil::TrimSpace(root).empty() ? std::string_view("(raíz)") : root;
    return Fail(Errorf("la respuesta no es una lista en «%s»", shown));
  }
  Walked out;
  out.Truncated = w.truncated();
  out.Rows = w.take();
  return out;
}

}  // namespace

// Copies what find points to, so the result does not depend on v.
nlohmann::json valueAt(const nlohmann::json& v, std::string_view raw) {
  const nlohmann::json* found = find(v, raw);
  return found ? *found : nlohmann::json(nullptr);
}

data::Value cell(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // All three kinds of number become double: 1 and 1.0 give the same cell.
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    default:
      // dump throws when a string inside is not valid UTF-8.
      try {
        return v.dump();
      } catch (const nlohmann::json::exception&) {
        return nullptr;
      }
  }
}

std::vector<std::string> columnsOf(const std::vector<Column>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  // Trimming only decides whether the name is blank; a name that is not keeps its spaces.
  for (const Column& c : columns) out.push_back(strutil::TrimSpace(c.As).empty() ? c.Field : c.As);
  return out;
}

tarnel::Result<std::vector<data::Row>> projectRows(std::string_view body, std::string_view root,
                                                   const std::vector<Column>& columns) {
  // Without a cap nothing is truncated, so only the rows are passed on.
  auto w = walk(body, root, columns, 0);
  if (!w) return Fail(w.error());
  return std::move(w->Rows);
}

tarnel::Result<data::Result> project(std::string_view body, const Call& call, int64_t rowCap) {
  auto w = walk(body, call.Root, call.Columns, rowCap);
  if (!w) return Fail(w.error());
  data::Result out;
  out.Columns = columnsOf(call.Columns);
  out.Rows = std::move(w->Rows);
  out.Truncated = w->Truncated;
  return out;
}

}  // namespace tarnel::httpapi
