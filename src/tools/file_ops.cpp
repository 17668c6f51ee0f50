/*
 * Carries out the file tools the model calls. Each tool_* function takes the call's JSON arguments
 * and answers a missing argument with missing_argument, a failure with tool_error, and success
 * with a JSON object whose path is shown through path_text. Paths go through resolve_path first
 * (home folder and working folder, no normalizing). write_file and edit_file then pass
 * guard_write_target, which follows links once and refuses protected places before it returns the
 * file to write, and both write that file with replace_file. edit_file counts matches before
 * replacing so it can refuse an ambiguous edit and offer hints; read_image admits a picture by its
 * extension and then by its leading bytes.
 */
#include "tools/file_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "tools/registry.hpp"

namespace tw {

namespace {


// A NUL byte would cut the path short at the system call, so a path that holds one is refused
// before any file operation.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// getcwd with a null buffer allocates the text, which is copied and freed here. The result is
// empty when the working folder cannot be found.
std::optional<std::string> current_dir() {
  char* cwd = getcwd(nullptr, 0);
  if (!cwd) return std::nullopt;
  std::string out(cwd);
  std::free(cwd);
  return out;
}


// The parent folder of a path as text, or none for a bare name or "/".
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are stripped first, so "a/b/" has parent "a", and "/" has none.
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A top-level entry keeps the root as its parent: "/x" gives "/", "dir/sub/file" gives
  // "dir/sub", and "file" gives none.
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

}  // namespace

// "~" becomes the home folder and "~/x" becomes home joined with "x". An absolute path is returned
// as it is, and a relative one is joined to the working folder. Nothing is normalized or
// link-followed here. When home is empty or the working folder is unknown, the text stays
// relative.
std::string resolve_path(std::string_view path) {
  std::string text(path);
  // "~" and "~/..." name the home folder; "~user" is left as written.
  if (path == "~" || path.starts_with("~/")) {
    const std::string home = home_dir();
    if (!home.empty()) text = path.size() == 1 ? home : join_path(home, text.substr(2));
  }
  if (text.starts_with('/')) return text;
  auto cwd = current_dir();
  if (!cwd) return text;
  return join_path(*cwd, text);
}

// Purely textual: "." is dropped and ".." removes the previous real component. At the root of an
// absolute path ".." is dropped, and in a relative path with nothing to remove it is kept. E.g.
// "/a/./b/../c" gives "/a/c", "/.." gives "/", and "../x/.." gives "..".
std::string normalize_path_text(std::string_view text) {
  const bool absolute = text.starts_with('/');
  std::vector<std::string_view> parts;
  for (std::string_view c : split_components(text)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out;
}

// A relative path is made absolute against the working folder before resolve_symlinks. The result
// is empty when the working folder is unknown or resolution fails.
std::optional<std::string> resolve_links(std::string_view path) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    auto cwd = current_dir();
    if (!cwd) return std::nullopt;
    absolute = join_path(*cwd, absolute);
  }
  auto r = resolve_symlinks(absolute);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Returns the file a write should go to, or the text of a refusal. The path is checked as written,
// as normalized text and as reached through its links, so neither ".." nor a link can slip past a
// protected prefix or home entry.
std::expected<std::string, std::string> guard_write_target(std::string_view resolved) {
  const std::string text = path_text(resolved);
  // Without a working folder a relative path cannot be placed, and its ".."
  // could reach anything (a deleted folder still has a parent).
  std::optional<std::string> cwd;
  // cwd is looked up only for a relative path; for an absolute one it stays empty and the path is
  // used as it is below.
  if (!resolved.starts_with('/') && !(cwd = current_dir())) {
    return std::unexpected(std::string(RELATIVE_WITHOUT_WORKING_FOLDER));
  }
  const std::string normal = normalize_path_text(text);
  // The file the writer will write: every link followed once, here, with the
  // system's budget. A link inside the project must not carry a write
  // somewhere protected, and a chain the system would refuse is refused.
  std::string target(resolved);
  std::optional<std::string> linked;
  std::optional<std::string> unfollowable;
  // A path holding a NUL is not followed; only its textual forms are checked.
  if (!has_nul(resolved)) {
    const std::string absolute = cwd ? join_path(*cwd, target) : target;
    if (auto r = resolve_write_target(absolute); !r) {
      unfollowable = fs_failure("write", resolved, os_error_text(r.error()));
    } else {
      // Without a link on the way, the result is the path itself.
      linked = normalize_path_text(path_text(*r));
      // target changes only when following links changed the path, so without links the caller
      // gets back the text it passed in.
      if (*r != absolute) target = std::move(*r);
    }
  }
  for (std::string_view prefix : PROTECTED_PATH_PREFIXES) {
    if (text.starts_with(prefix) || normal.starts_with(prefix) || (linked && linked->starts_with(prefix))) {
      return std::unexpected("Access denied: " + std::string(prefix) + " is a protected path");
    }
  }
  // Home is taken both as written and with its links resolved, so an entry under a home reached
  // through a link is still matched.
  std::vector<std::string> homes;
  if (const std::string home = home_dir(); !home.empty()) {
    homes.push_back(normalize_path_text(path_text(home)));
    if (auto r = resolve_links(home)) homes.push_back(normalize_path_text(path_text(*r)));
  }
  for (std::string_view name : PROTECTED_HOME_ENTRIES) {
    for (const std::string& h : homes) {
      const std::string entry = join_path(h, std::string(name));
      // An entry matches itself or anything below it, not a sibling that shares its prefix: for
      // entry "H/n", "H/n/x" matches but "H/nx" does not.
      auto hits = [&](const std::string& p) { return p == entry || p.starts_with(entry + "/"); };
      if (hits(normal) || (linked && hits(*linked))) {
        return std::unexpected("Access denied: modifying ~/" + std::string(name) + " is not allowed");
      }
    }
  }
  // The texts above say more than the system's refusal, where they apply.
  if (unfollowable) return std::unexpected(std::move(*unfollowable));
  return target;
}

// Same check as guard_write_target, with the target dropped: empty when a write is allowed, else
// the refusal text.
std::optional<std::string> check_protected_path(std::string_view resolved) {
  auto target = guard_write_target(resolved);
  if (target) return std::nullopt;
  return std::move(target.error());
}

// Each tab becomes four spaces whatever its column. The result is used only to test whether
// old_string would match once tabs are ignored.
std::string expand_tabs_to_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      out.append("    ");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// With no match the text is copied unchanged. An empty from matches at 0, so to is put in front.
std::string replace_first_occurrence(std::string_view text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() - from.size() + to.size());
  out.append(text.substr(0, at)).append(to).append(text.substr(at + from.size()));
  return out;
}

// Returns the 1-based number of every line that holds needle, not just the next one; each line
// holding needle is listed once.
std::vector<std::uint64_t> next_line_containing(std::string_view text, std::string_view needle) {
  std::vector<std::uint64_t> out;
  std::uint64_t number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    if (line.find(needle) != std::string_view::npos) out.push_back(number);
  }
  return out;
}

// Folders sort before files, then names sort by byte order.
bool compare_dir_entries(const DirEntryInfo& a, const DirEntryInfo& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return std::string_view(a.name) < std::string_view(b.name);
}

void sort_dir_entries(std::vector<DirEntryInfo>& entries) {
  // A stable sort, so entries that compare equal keep the order readdir gave them.
  std::stable_sort(entries.begin(), entries.end(), compare_dir_entries);
}

Json tool_read_file(const Json& args) {
  const std::string* arg = arg_text(args, "path");
  if (!arg) return missing_argument("path");
  const std::string path = resolve_path(*arg);
  // Reading one byte past the limit shows whether the file is longer than MAX_READ_BYTES.
  auto read = read_regular_file(path, MAX_READ_BYTES + 1, MAX_SCAN_BYTES);
  if (!read) return tool_error(fs_failure("read", path, read.error()));
  if (!read->valid_utf8) return tool_error(fs_failure("read", path, NOT_UTF8));
  Json out = Json::object();
  out["path"] = path_text(path);
  if (read->total <= MAX_READ_BYTES) {
    out["content"] = std::move(read->data);
    return out;
  }
  // An oversized file gives cut_at_boundary's cut of the data at MAX_READ_BYTES, together with the
  // full size and a truncated flag, so the model knows there is more.
  out["content"] = std::string(cut_at_boundary(read->data, MAX_READ_BYTES));
  out["total_bytes"] = read->total;
  out["truncated"] = true;
  return out;
}

Json tool_write_file(const Json& args) {
  const std::string* arg = arg_text(args, "path");
  if (!arg) return missing_argument("path");
  const std::string* content = arg_text(args, "content");
  if (!content) return missing_argument("content");
  // The size is checked before the path is looked at, so oversized content is refused whatever the
  // path.
  if (content->size() > MAX_WRITE_BYTES) {
    return tool_error("Content too large (" + std::to_string(content->size()) + " bytes). Maximum write size is " +
                      std::to_string(MAX_WRITE_BYTES) + " bytes (5MB).");
  }
  const std::string path = resolve_path(*arg);
  // Checked before the guard: the system would cut the path at the NUL.
  if (has_nul(path)) return tool_error(fs_failure("write", path, NUL_IN_PATH));
  auto target = guard_write_target(path);
  if (!target) return tool_error(target.error());
  // Missing folders are created for the path as given (after resolve_path), before the write to
  // the guarded target.
  if (auto parent = parent_of(path)) {
    if (int e = make_dirs(*parent))
      return tool_error("Failed to create directories: " + path_text(*parent) + ": " + os_error_text(e));
  }
  // resolved is set because guard_write_target has already followed the links.
  if (auto w = replace_file(*target, *content, {.resolved = true}); !w)
    return tool_error("Failed to write " + w.error().text());
  Json out = Json::object();
  out["bytes_written"] = content->size();
  out["path"] = path_text(path);
  out["success"] = true;
  return out;
}

Json tool_edit_file(const Json& args) {
  const std::string* arg = arg_text(args, "path");
  if (!arg) return missing_argument("path");
  const std::string* old_string = arg_text(args, "old_string");
  if (!old_string) return missing_argument("old_string");
  const std::string* new_string = arg_text(args, "new_string");
  if (!new_string) return missing_argument("new_string");
  // replace_all counts only when given as true; leaving it out means a single replacement.
  const bool replace_all = arg_true(args, "replace_all");

  const std::string path = resolve_path(*arg);
  if (has_nul(path)) return tool_error(fs_failure("read", path, NUL_IN_PATH));
  auto target = guard_write_target(path);
  if (!target) return tool_error(target.error());
  // The file judged is the file read and the file written.
  auto read = read_regular_file(*target, SIZE_MAX, MAX_WHOLE_READ_BYTES);
  if (!read) return tool_error(fs_failure("read", path, read.error()));
  if (!read->valid_utf8) return tool_error(fs_failure("read", path, NOT_UTF8));
  const std::string& text = read->data;
  const std::string_view old_s = *old_string;

  std::uint64_t count = 0;
  // An empty old_string matches before every UTF-8 character and at the end: one for each byte
  // that is not a continuation byte, plus one. E.g. "héllo" (6 bytes, 5 characters) gives 6.
  if (old_s.empty()) {
    count = 1;
    for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  } else {
    // Each search starts after the previous match, so matches do not overlap: "aa" occurs once in
    // "aaa".
    for (std::size_t pos = text.find(old_s); pos != std::string::npos; pos = text.find(old_s, pos + old_s.size())) {
      ++count;
    }
  }

  if (count == 0) {
    Json out = tool_error("old_string not found in file");
    // The hints are tried in order: a match with tabs expanded, then a match with case folded,
    // else a plain suggestion.
    if (expand_tabs_to_spaces(text).find(expand_tabs_to_spaces(old_s)) != std::string::npos) {
      out["hint"] = "Hint: found match with different whitespace (tabs vs spaces)";
    } else if (fold_case(text).find(fold_case(old_s)) != std::string::npos) {
      out["hint"] = "Hint: found case-insensitive match \u2014 check exact casing";
    } else {
      out["hint"] = "Read the file first to see its current content";
    }
    return out;
  }
  // An edit that matches more than once is refused unless every match is to be replaced. The line
  // numbers returned help the model pick one.
  if (count > 1 && !replace_all) {
    Json out = tool_error("old_string found " + std::to_string(count) +
                          " times - must be unique. Provide more surrounding context, or use replace_all:true.");
    out["match_lines"] = next_line_containing(text, old_s);
    return out;
  }

  std::string updated;
  // Here count is 1. With an empty old_string this happens only for an empty file, where
  // new_string becomes the whole content.
  if (!replace_all) {
    updated = replace_first_occurrence(text, old_s, *new_string);
  } else if (old_s.empty()) {
    // Before every character and at the end.
    updated.reserve(text.size() + (count * new_string->size()));
    // Writes new_string, then one whole UTF-8 character, and repeats, then writes new_string once
    // more at the end. E.g. "ab" with "X" gives "XaXbX", with 3 insertions matching count.
    std::size_t pos = 0;
    while (pos < text.size()) {
      updated.append(*new_string);
      std::size_t next = pos + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      updated.append(text, pos, next - pos);
      pos = next;
    }
    updated.append(*new_string);
  } else {
    std::size_t pos = 0;
    // pos moves past each match, so the matches replaced are the same non-overlapping ones counted
    // above.
    for (std::size_t at = text.find(old_s); at != std::string::npos; at = text.find(old_s, pos)) {
      updated.append(text, pos, at - pos).append(*new_string);
      pos = at + old_s.size();
    }
    updated.append(text, pos);
  }
  if (auto w = replace_file(*target, updated, {.resolved = true}); !w)
    return tool_error("Failed to write " + w.error().text());
  Json out = Json::object();
  out["path"] = path_text(path);
  // count is reported for a single replacement too, where it is 1.
  out["replacements"] = count;
  out["success"] = true;
  return out;
}

Json tool_list_directory(const Json& args) {
  const std::string* arg = arg_text(args, "path");
  // Without a path argument the working folder is listed.
  const std::string path = resolve_path(arg ? std::string_view(*arg) : std::string_view("."));
  if (has_nul(path)) return tool_error(fs_failure("list", path, NUL_IN_PATH));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return tool_error(fs_failure("list", path, os_error_text(errno)));
  std::vector<DirEntryInfo> entries;
  const int dfd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    DirEntryInfo info;
    info.name = path_text(raw);
    struct stat st {};
    // fstatat runs against the open directory's descriptor, so the entry's name needs no join.
    // AT_SYMLINK_NOFOLLOW describes the link itself, so a link to a folder is listed as a
    // non-folder.
    const bool have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    // The type from readdir is used when the filesystem gives it; only otherwise does the stat
    // result decide. The stat is still made for the size.
    if (e->d_type != DT_UNKNOWN) {
      info.is_dir = e->d_type == DT_DIR;
    } else {
      info.is_dir = have_stat && S_ISDIR(st.st_mode);
    }
    // The size is 0 when the entry could not be stat'ed, e.g. when it was removed during listing.
    info.size = have_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back(std::move(info));
  }
  ::closedir(dir);
  sort_dir_entries(entries);
  Json list = Json::array();
  for (auto& e : entries) {
    Json item = Json::object();
    item["is_dir"] = e.is_dir;
    item["name"] = std::move(e.name);
    item["size"] = e.size;
    list.push_back(std::move(item));
  }
  Json out = Json::object();
  out["entries"] = std::move(list);
  out["path"] = path_text(path);
  return out;
}

Json tool_read_image(const Json& args) {
  const std::string* arg = arg_text(args, "path");
  if (!arg) return missing_argument("path");
  const std::string path = resolve_path(*arg);

  std::string_view name = path;
  while (name.size() > 1 && name.ends_with('/')) name.remove_suffix(1);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  const bool has_ext = name != "." && name != ".." && dot != std::string_view::npos && dot > 0;
  const std::string_view ext = has_ext ? name.substr(dot + 1) : std::string_view();
  // Only valid UTF-8 is put into the error text below.
  if (!has_ext || !is_valid_utf8(ext)) return tool_error("Cannot determine image format (no extension)");

  static constexpr std::pair<std::string_view, std::string_view> kMime[] = {
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"bmp", "image/bmp"},  {"webp", "image/webp"}};
  std::string_view mime;
  for (const auto& [e, m] : kMime) {
    // Matching is case-sensitive: "pic.PNG" is refused as an unsupported format "PNG".
    if (e == ext) mime = m;
  }
  if (mime.empty()) return tool_error("Unsupported image format: " + std::string(ext));

  if (has_nul(path)) return tool_error("Cannot read " + path_text(path) + ": " + std::string(NUL_IN_PATH));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tool_error("Cannot read " + path_text(path) + ": " + os_error_text(errno));
  // The size is checked before reading, and the read is capped again in case the file grows in
  // between. A read refused for size is recognized by comparing its error text with
  // file_too_large's.
  if (static_cast<std::uint64_t>(st.st_size) > MAX_IMAGE_BYTES) return tool_error("Image too large (max 10MB)");
  auto read = read_regular_file(path, SIZE_MAX, MAX_IMAGE_BYTES);
  if (!read) {
    if (read.error() == file_too_large(MAX_IMAGE_BYTES)) return tool_error("Image too large (max 10MB)");
    return tool_error(fs_failure("read", path, read.error()));
  }
  // The API refuses a picture it cannot take (GIF, BMP, no bytes, a text
  // such as a Git LFS pointer under an image's name), and then every later
  // request that still carries it: the picture's own first bytes decide.
  const std::string_view bytes = read->data;
  // The leading bytes override the extension's type. GIF and BMP, accepted by the table above, are
  // refused here, as is a file whose bytes match none of the three signatures.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
    mime = "image/png";
  else if (bytes.starts_with("\xff\xd8\xff"))
    mime = "image/jpeg";
  else if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
    mime = "image/webp";
  else
    return tool_error("Cannot view " + path_text(path) + ": only PNG, JPEG and WebP images can be viewed");
  Json inline_data = Json::object();
  inline_data["data"] = base64_encode(read->data);
  inline_data["mime_type"] = std::string(mime);
  Json out = Json::object();
  out["inline_data"] = std::move(inline_data);
  out["path"] = path_text(path);
  // size_bytes is the raw file size, not the length of the base64 text.
  out["size_bytes"] = read->data.size();
  return out;
}

}  // namespace tw
