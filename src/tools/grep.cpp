#include "tools/grep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/concurrent_vector.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "common/text.hpp"
#include "config.hpp"
#include "tools/file_ops.hpp"
#include "tools/registry.hpp"

namespace tw {

namespace {

// One worker per available processor; leaked so that no destructor runs at exit.
tbb::task_arena& pool() {
  static tbb::task_arena* arena = new tbb::task_arena(tbb::info::default_concurrency());
  return *arena;
}

// ---- Walks ------------------------------------------------------------------

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct WalkOptions {
  const std::string_view* skip_begin;
  const std::string_view* skip_end;
  bool grep;                   // regular files only, with the include/extension/NUL tests
  const std::string* include;  // grep only; leading "*" already removed
  bool sniff;
};

bool has_binary_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = to_lower(name.substr(dot + 1));
  return std::find(BINARY_EXTENSIONS.begin(), BINARY_EXTENSIONS.end(), ext) != BINARY_EXTENSIONS.end();
}

// A NUL among the first BINARY_SNIFF_BYTES bytes of one read. A file that
// cannot be opened or read counts as text (the search skips it later).
bool starts_binary(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  char buf[BINARY_SNIFF_BYTES];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 && std::memchr(buf, 0, static_cast<std::size_t>(n)) != nullptr;
}

// Receives each file the walk finds, in walk order.
using FileSink = std::function<void(std::string&&)>;

void walk(int fd, const std::string& folder, std::vector<DirId>& open_dirs, const WalkOptions& opt,
          const FileSink& out) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    const std::string lossy = is_valid_utf8(raw) ? std::string() : decode_utf8_lossy(raw);
    const std::string_view name = lossy.empty() ? raw : std::string_view(lossy);
    if (name.starts_with('.') || std::find(opt.skip_begin, opt.skip_end, name) != opt.skip_end) continue;

    bool is_dir = e->d_type == DT_DIR;
    bool is_reg = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(dir), e->d_name, &st, 0) == 0) {
        is_dir = S_ISDIR(st.st_mode);
        is_reg = S_ISREG(st.st_mode);
      }
    }
    if (is_dir) {
      const int sub = ::openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
      if (sub < 0) continue;
      struct stat st {};
      if (::fstat(sub, &st) != 0) {
        ::close(sub);
        continue;
      }
      // A link back to a folder on the current path would never end.
      const DirId id{st.st_dev, st.st_ino};
      if (std::find(open_dirs.begin(), open_dirs.end(), id) != open_dirs.end()) {
        ::close(sub);
        continue;
      }
      open_dirs.push_back(id);
      walk(sub, join_path(folder, std::string(raw)), open_dirs, opt, out);
      open_dirs.pop_back();
      continue;
    }
    if (!opt.grep) {
      out(join_path(folder, std::string(raw)));
      continue;
    }
    if (!is_reg) continue;
    if (opt.include && !name.ends_with(*opt.include)) continue;
    if (has_binary_extension(name)) continue;
    if (opt.sniff && starts_binary(dirfd(dir), e->d_name)) continue;
    out(join_path(folder, std::string(raw)));
  }
  ::closedir(dir);
}

void walk_root(const std::string& folder, const WalkOptions& opt, const FileSink& out) {
  if (folder.find('\0') != std::string::npos) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::vector<DirId> open_dirs{{st.st_dev, st.st_ino}};
  walk(fd, folder, open_dirs, opt, out);
}

// ---- Lower-casing -------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at s (its code point in cp), or 0.
int decode_strict(const unsigned char* s, std::size_t n, char32_t& cp) {
  const unsigned char b0 = s[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(need) >= n) return 0;
  for (int k = 1; k <= need; ++k) {
    const unsigned char b = s[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return need + 1;
}

int encode_utf8(char32_t cp, char* o) {
  if (cp < 0x80) {
    o[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<char>(0xC0 | (cp >> 6));
    o[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = static_cast<char>(0xE0 | (cp >> 12));
    o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<char>(0xF0 | (cp >> 18));
  o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Folds in (as fold_case) into out, which must hold 2 * in.size() bytes, and
// checks UTF-8 on the way. Returns the length written, or -1 for invalid
// UTF-8; ascii tells whether every byte was ASCII (then offsets in out equal
// offsets in in).
std::ptrdiff_t fold_utf8(std::string_view in, char* out, bool& ascii) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  char* o = out;
  ascii = true;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i < n) {
    // Eight ASCII bytes at a time: set bit 0x20 of every byte in 'A'..'Z'.
    while (i + 8 <= n) {
      std::uint64_t x;
      std::memcpy(&x, s + i, 8);
      if (x & kHigh) break;
      const std::uint64_t at_least_a = x + 0x3F3F3F3F3F3F3F3FULL;
      const std::uint64_t above_z = x + 0x2525252525252525ULL;
      x |= ((at_least_a & ~above_z) & kHigh) >> 2;
      std::memcpy(o, &x, 8);
      o += 8;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = s[i];
    if (b < 0x80) {
      *o++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    ascii = false;
    char32_t cp = 0;
    const int len = decode_strict(s + i, n - i, cp);
    if (len == 0) return -1;
    i += static_cast<std::size_t>(len);
    if (cp == 0x130) {
      std::memcpy(o, "i\xCC\x87", 3);
      o += 3;
      continue;
    }
    o += encode_utf8(fold_code_point(cp), o);
  }
  return o - out;
}

// ---- Line search ----------------------------------------------------------------

bool all_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (n >= 32) {
    std::uint64_t a, b, c, d;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    std::memcpy(&c, p + 16, 8);
    std::memcpy(&d, p + 24, 8);
    if ((a | b | c | d) & kHigh) return false;
    p += 32;
    n -= 32;
  }
  unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return acc < 0x80;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// How often a byte turns up in source text, most frequent first; the search
// looks for the pattern's rarest byte and checks the rest around it.
constexpr std::string_view kCommonBytes =
    " etaoinsrlcdhu_pmf\n()/;=.,-*\t0:1x>{}gbyw\"2v#k'<38z&[]j45697+!|%q\\@$^~`?";

// 16 bytes handled as one value (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

Bytes16 splat16(unsigned char b) {
  Bytes16 v;
  for (int i = 0; i < 16; ++i) v[i] = b;
  return v;
}

bool any16(Bytes16 v) {
  std::uint64_t a, b;
  std::memcpy(&a, &v, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&v) + 8, 8);
  return (a | b) != 0;
}

// The folded pattern (fold_case), prepared once per search.
struct Needle {
  std::string text;
  bool ascii = true;
  // Two of its rarest bytes (by index), looked for together before the rest
  // is compared; letters are matched in either case.
  std::size_t i1 = 0, i2 = 0;

  explicit Needle(std::string lowered) : text(std::move(lowered)), ascii(is_ascii(text)) {
    auto rank = [](char c) {
      const std::size_t at = kCommonBytes.find(c);
      return at == std::string_view::npos ? kCommonBytes.size() : at;
    };
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (rank(text[i]) > rank(text[i1])) i1 = i;
    }
    i2 = i1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i != i1 && (i2 == i1 || rank(text[i]) > rank(text[i2]))) i2 = i;
    }
  }

  // First position >= from where low (already folded) holds the pattern.
  std::size_t find_exact(std::string_view low, std::size_t from) const {
    const void* m = ::memmem(low.data() + from, low.size() - from, text.data(), text.size());
    return m ? static_cast<std::size_t>(static_cast<const char*>(m) - low.data()) : std::string_view::npos;
  }

  bool equal_folded(const char* at) const {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (ascii_lower(at[i]) != text[i]) return false;
    }
    return true;
  }

  // The same on ASCII text that is not folded (ASCII pattern only).
  std::size_t find_folded(std::string_view hay, std::size_t from) const {
    const std::size_t m = text.size();
    if (hay.size() < m || from > hay.size() - m) return std::string_view::npos;
    const std::size_t last = hay.size() - m;  // last possible start
    const char* base = hay.data();
    auto fold_of = [](char c) -> unsigned char { return c >= 'a' && c <= 'z' ? 0x20 : 0; };
    const Bytes16 want1 = splat16(static_cast<unsigned char>(text[i1])), fold1 = splat16(fold_of(text[i1]));
    const Bytes16 want2 = splat16(static_cast<unsigned char>(text[i2])), fold2 = splat16(fold_of(text[i2]));
    std::size_t s = from;
    // Starts s..s+15 at once: their bytes at i1 and at i2 must both fit.
    while (s + 15 <= last) {
      const Bytes16 hit = ((load16(base + s + i1) | fold1) == want1) & ((load16(base + s + i2) | fold2) == want2);
      if (any16(hit)) {
        for (int j = 0; j < 16; ++j) {
          if (hit[j] && equal_folded(base + s + j)) return s + j;
        }
      }
      s += 16;
    }
    for (; s <= last; ++s) {
      if (equal_folded(base + s)) return s;
    }
    return std::string_view::npos;
  }
};

std::string_view without_cr(std::string_view line, bool had_newline) {
  if (had_newline && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Calls hit(line_number, original_line) for every line of orig whose
// folded form (the same line of low) holds the pattern; stops when hit
// returns false. orig and low have the same line feeds in the same order;
// `folded` means low is orig itself (ASCII) and is compared case-blind.
template <class Hit>
void scan_lines(std::string_view orig, std::string_view low, bool folded, const Needle& needle, Hit&& hit) {
  const std::string_view pat = needle.text;
  if (pat.find('\n') != std::string_view::npos) return;  // no line holds a line feed
  if (pat.empty()) {
    std::uint64_t number = 0;
    std::size_t pos = 0;
    while (pos < orig.size()) {
      const void* nl = std::memchr(orig.data() + pos, '\n', orig.size() - pos);
      const std::size_t end = nl ? static_cast<const char*>(nl) - orig.data() : orig.size();
      if (!hit(++number, without_cr(orig.substr(pos, end - pos), nl != nullptr))) return;
      if (!nl) return;
      pos = end + 1;
    }
    return;
  }
  const bool same_offsets = folded;
  std::size_t search = 0;  // where the next search in low starts
  std::size_t lline = 0;   // start of the current line in low
  std::size_t oline = 0;   // start of the same line in orig
  std::uint64_t number = 1;
  const char* lb = low.data();
  const char* ob = orig.data();
  while (search < low.size()) {
    const std::size_t p = folded ? needle.find_folded(low, search) : needle.find_exact(low, search);
    if (p == std::string_view::npos) return;
    // Move to the line that holds p.
    for (;;) {
      const void* nl = std::memchr(lb + lline, '\n', p - lline);
      if (!nl) break;
      lline = static_cast<const char*>(nl) - lb + 1;
      ++number;
      if (same_offsets) {
        oline = lline;
      } else {
        oline = static_cast<const char*>(std::memchr(ob + oline, '\n', orig.size() - oline)) - ob + 1;
      }
    }
    const void* lnl = std::memchr(lb + p, '\n', low.size() - p);
    const std::size_t lend = lnl ? static_cast<const char*>(lnl) - lb : low.size();
    const std::size_t lcontent = lnl && lend > lline && lb[lend - 1] == '\r' ? lend - 1 : lend;
    if (p + pat.size() > lcontent) {  // only reached through the dropped "\r"
      search = p + 1;
      continue;
    }
    std::size_t oend;
    if (same_offsets) {
      oend = lend;
    } else {
      const void* onl = std::memchr(ob + oline, '\n', orig.size() - oline);
      oend = onl ? static_cast<const char*>(onl) - ob : orig.size();
    }
    if (!hit(number, without_cr(orig.substr(oline, oend - oline), lnl != nullptr))) return;
    if (!lnl) return;
    search = lend + 1;
    lline = search;
    oline = oend + 1;
    ++number;
  }
}

// A per-thread buffer that is not zero-filled on growth.
struct Buffer {
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  char* ensure(std::size_t n) {
    if (n > cap) {
      // Powers of two from 256 KiB: few regrowths, and pages stay mapped.
      std::size_t size = std::size_t{256} << 10;
      while (size < n) size *= 2;
      data.reset(new char[size]);
      cap = size;
    }
    return data.get();
  }
  // Large buffers are given back after use.
  void trim() {
    if (cap > (std::size_t{8} << 20)) {
      data.reset();
      cap = 0;
    }
  }
};

// The matching lines of one file's text. ASCII text (most source files) is
// searched in place without folding; other text is folded whole once,
// which also checks that it is UTF-8 (invalid text has no matches).
template <class Hit>
void search_text(std::string_view text, const Needle& needle, Buffer& scratch, Hit&& hit) {
  if (all_ascii(text)) {
    // Folding keeps ASCII ASCII, so a pattern with other characters can't match.
    if (!needle.ascii) return;
    scan_lines(text, text, true, needle, hit);
    return;
  }
  bool ascii = true;
  char* lowered = scratch.ensure(2 * text.size() + 16);
  const std::ptrdiff_t len = fold_utf8(text, lowered, ascii);
  if (len < 0) return;
  scan_lines(text, std::string_view(lowered, static_cast<std::size_t>(len)), false, needle, hit);
}

struct ChunkHits {
  std::size_t first;  // index of the chunk's first file
  std::vector<GrepMatch> hits;
};

struct GrepContext {
  const Needle& needle;
  std::size_t max_results;
  bool sniff;
  std::atomic<std::size_t> hits{0};
};

// Reads one file whole (bounded, never blocking) and records its matching
// lines while the shared counter is below max_results.
void grep_file(const std::string& path, GrepContext& ctx, std::vector<GrepMatch>& out) {
  static thread_local Buffer data, low;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::uint64_t>(st.st_size) > MAX_WHOLE_READ_BYTES) return;
  char* buf = data.ensure(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t cap = data.cap;
  std::size_t used = 0;
  bool first = true;
  for (;;) {
    if (used == cap) {
      std::unique_ptr<char[]> bigger(new char[cap * 2]);
      std::memcpy(bigger.get(), buf, used);
      data.data = std::move(bigger);
      data.cap = cap = cap * 2;
      buf = data.data.get();
    }
    // The first read is small when sniffing, so a binary file costs one buffer.
    std::size_t want = cap - used;
    if (first && ctx.sniff) want = std::min<std::size_t>(want, 64 * 1024);
    const ssize_t n = ::read(fd, buf + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (first && ctx.sniff && std::memchr(buf, 0, std::min<std::size_t>(static_cast<std::size_t>(n), BINARY_SNIFF_BYTES))) {
      return;
    }
    first = false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > MAX_WHOLE_READ_BYTES) return;  // grew past the bound while being read
    // Saves the read that would only report the end (files under /proc report size 0).
    if (st.st_size > 0 && used == static_cast<std::size_t>(st.st_size)) break;
  }
  search_text(std::string_view(buf, used), ctx.needle, low, [&](std::uint64_t line, std::string_view content) {
    if (ctx.hits.load(std::memory_order_relaxed) >= ctx.max_results) return false;
    ctx.hits.fetch_add(1, std::memory_order_relaxed);
    out.push_back(GrepMatch{path, line, std::string(trim(content))});
    return true;
  });
  data.trim();
  low.trim();
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

WalkOptions grep_walk_options(const std::string* include, std::string& suffix, bool sniff) {
  if (include) {
    const std::size_t stars = include->find_first_not_of('*');
    suffix = stars == std::string::npos ? std::string() : include->substr(stars);
  }
  return WalkOptions{GREP_SKIP_NAMES.data(), GREP_SKIP_NAMES.data() + GREP_SKIP_NAMES.size(), true,
                     include ? &suffix : nullptr, sniff};
}

std::vector<GrepMatch> in_file_order(tbb::concurrent_vector<ChunkHits>& chunks) {
  std::vector<ChunkHits> sorted(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  std::sort(sorted.begin(), sorted.end(), [](const ChunkHits& a, const ChunkHits& b) { return a.first < b.first; });
  std::vector<GrepMatch> out;
  for (auto& c : sorted) {
    for (auto& m : c.hits) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void collect_search_files(const std::string& folder, const std::string* include, std::vector<std::string>& out,
                          bool sniff) {
  std::string suffix;
  walk_root(folder, grep_walk_options(include, suffix, sniff),
            [&](std::string&& path) { out.push_back(std::move(path)); });
}

std::vector<GrepMatch> grep_tree(const std::string& folder, const std::string* include,
                                 std::string_view folded_pattern, std::size_t max_results) {
  std::string suffix;
  const WalkOptions opt = grep_walk_options(include, suffix, false);
  const Needle needle{std::string(folded_pattern)};
  GrepContext ctx{needle, max_results, true};
  tbb::concurrent_vector<ChunkHits> chunks;
  constexpr std::size_t kBatch = 32;
  pool().execute([&] {
    tbb::task_group group;
    std::vector<std::string> batch;
    std::size_t first = 0, count = 0;
    auto flush = [&] {
      if (batch.empty()) return;
      group.run([&ctx, &chunks, paths = std::move(batch), first] {
        std::vector<GrepMatch> hits;
        for (const std::string& path : paths) {
          if (ctx.hits.load(std::memory_order_relaxed) >= ctx.max_results) break;
          grep_file(path, ctx, hits);
        }
        if (!hits.empty()) chunks.push_back(ChunkHits{first, std::move(hits)});
      });
      batch = {};
      batch.reserve(kBatch);
      first = count;
    };
    walk_root(folder, opt, [&](std::string&& path) {
      batch.push_back(std::move(path));
      if (++count - first == kBatch) flush();
    });
    flush();
    group.wait();
  });
  return in_file_order(chunks);
}

void collect_all_files(const std::string& folder, std::vector<std::string>& out) {
  const WalkOptions opt{FIND_SKIP_NAMES.data(), FIND_SKIP_NAMES.data() + FIND_SKIP_NAMES.size(), false, nullptr,
                        false};
  walk_root(folder, opt, [&](std::string&& path) { out.push_back(std::move(path)); });
}

std::vector<std::pair<std::uint64_t, std::string_view>> matching_lines(std::string_view text,
                                                                       std::string_view folded_pattern,
                                                                       std::size_t limit) {
  std::vector<std::pair<std::uint64_t, std::string_view>> out;
  const Needle needle{std::string(folded_pattern)};
  Buffer scratch;
  search_text(text, needle, scratch, [&](std::uint64_t line, std::string_view content) {
    if (out.size() >= limit) return false;
    out.emplace_back(line, content);
    return true;
  });
  return out;
}

std::vector<GrepMatch> grep_files_parallel(const std::vector<std::string>& files, std::string_view folded_pattern,
                                           std::size_t max_results, bool sniff) {
  const Needle needle{std::string(folded_pattern)};
  GrepContext ctx{needle, max_results, sniff};
  tbb::concurrent_vector<ChunkHits> chunks;
  pool().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<GrepMatch> hits;
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (ctx.hits.load(std::memory_order_relaxed) >= max_results) break;
        grep_file(files[i], ctx, hits);
      }
      if (!hits.empty()) chunks.push_back(ChunkHits{r.begin(), std::move(hits)});
    });
  });
  return in_file_order(chunks);
}

std::vector<std::string> find_files_parallel(const std::vector<std::string>& files, std::string_view pattern,
                                             std::size_t max_results) {
  std::atomic<std::size_t> left{max_results};
  struct Chunk {
    std::size_t first;
    std::vector<std::string> paths;
  };
  tbb::concurrent_vector<Chunk> chunks;
  pool().execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size()), [&](const tbb::blocked_range<std::size_t>& r) {
      std::vector<std::string> kept;
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        if (left.load(std::memory_order_relaxed) == 0) break;
        const std::string_view raw = last_component(files[i]);
        const std::string name = decode_utf8_lossy(raw);
        if (name.find(pattern) == std::string::npos) continue;
        std::size_t n = left.load(std::memory_order_relaxed);
        while (n > 0 && !left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
        }
        if (n == 0) break;
        kept.push_back(path_text(files[i]));
      }
      if (!kept.empty()) chunks.push_back(Chunk{r.begin(), std::move(kept)});
    });
  });
  std::vector<Chunk> sorted(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  std::sort(sorted.begin(), sorted.end(), [](const Chunk& a, const Chunk& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& c : sorted) {
    for (auto& p : c.paths) out.push_back(std::move(p));
  }
  return out;
}

Json tool_grep_search(const Json& args) {
  const std::string* pattern = arg_text(args, "pattern");
  if (!pattern) return missing_argument("pattern");
  const std::string* path = arg_text(args, "path");
  const std::string* include = arg_text(args, "include");
  const std::size_t max_results = arg_uint(args, "max_results").value_or(DEFAULT_GREP_RESULTS);

  const std::string folder = resolve_path(path ? std::string_view(*path) : std::string_view("."));
  std::vector<GrepMatch> found = grep_tree(folder, include, fold_case(*pattern), max_results);
  if (found.size() > max_results) found.resize(max_results);

  Json matches = Json::array();
  for (auto& m : found) {
    Json item = Json::object();
    item["content"] = std::move(m.content);
    item["file"] = path_text(m.file);
    item["line"] = m.line;
    matches.push_back(std::move(item));
  }
  Json out = Json::object();
  out["matches"] = std::move(matches);
  out["path"] = path_text(folder);
  out["pattern"] = *pattern;
  out["total_matches"] = found.size();
  return out;
}

Json tool_find_files(const Json& args) {
  const std::string* pattern = arg_text(args, "pattern");
  if (!pattern) return missing_argument("pattern");
  const std::string* path = arg_text(args, "path");
  const std::size_t max_results = arg_uint(args, "max_results").value_or(DEFAULT_FIND_RESULTS);

  const std::string folder = resolve_path(path ? std::string_view(*path) : std::string_view("."));
  std::vector<std::string> files;
  collect_all_files(folder, files);
  const std::size_t stars = pattern->find_first_not_of('*');
  const std::string_view bare =
      stars == std::string::npos ? std::string_view() : std::string_view(*pattern).substr(stars);
  std::vector<std::string> found = find_files_parallel(files, bare, max_results);

  Json out = Json::object();
  out["files"] = found;
  out["pattern"] = *pattern;
  out["total"] = found.size();
  return out;
}

}  // namespace tw
