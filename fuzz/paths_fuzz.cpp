// Fuzzes the path helpers. The input is two paths split at its first NUL byte
// (the whole input is a third). Each is checked against the rules of a clean
// path and against a reference clean built another way (split into elements,
// then a stack), and the pair is joined and taken apart again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apputil/apputil.h"
#include "fuzz/fuzz_check.h"

namespace {

using apputil::CleanPath;
using apputil::DirPart;
using apputil::JoinPath;
using apputil::LastElement;
using fuzz::Require;

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) {
      slash = p.size();
    }
    out.push_back(p.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// The lexical clean as a stack of elements: "" and "." vanish, ".." pops a
// name, stays at the front of a relative path and vanishes after the root.
std::string ReferenceClean(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> stack;
  for (std::string_view e : Elements(p)) {
    if (e.empty() || e == ".") {
      continue;
    }
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) {
      out += '/';
    }
    out += stack[i];
  }
  return out.empty() ? "." : out;
}

// The shape every cleaned path has, whatever it came from.
void CheckCleanShape(std::string_view c, std::string_view from) {
  Require(!c.empty(), "a cleaned path is not empty", {from});
  Require(c.find("//") == std::string_view::npos,
          "a cleaned path has no \"//\"", {from, c});
  Require(c == "/" || c.back() != '/',
          "a cleaned path has no trailing \"/\" but the root", {from, c});
  const bool rooted = c[0] == '/';
  bool names_seen = false;
  for (std::string_view e : Elements(rooted ? c.substr(1) : c)) {
    Require(c == "." || e != ".", "a cleaned path has no \".\" element",
            {from, c});
    if (e == "..") {
      Require(!rooted, "a cleaned absolute path has no \"..\" element",
              {from, c});
      Require(!names_seen, "\"..\" stands only at the front of a clean path",
              {from, c});
    } else {
      names_seen = true;
    }
  }
}

void CheckOne(std::string_view p) {
  const std::string c = CleanPath(p);
  CheckCleanShape(c, p);
  Require(CleanPath(c) == c, "cleaning is idempotent", {p, c});
  const std::string ref = ReferenceClean(p);
  Require(c == ref, "clean agrees with the element-stack clean", {p, c, ref});

  const std::string last = LastElement(p);
  Require(!last.empty(), "the last element is not empty", {p});
  Require(last == "/" || last.find('/') == std::string::npos,
          "the last element holds no \"/\" unless it is the root", {p, last});

  const std::string dir = DirPart(p);
  Require(!dir.empty() && CleanPath(dir) == dir, "the directory part is clean",
          {p, dir});

  // Taking a path apart and joining the parts again gives its clean form.
  if (!p.empty() && p.back() != '/') {
    const std::string again = JoinPath(dir, last);
    Require(again == c, "join(dir part, last element) is the clean path",
            {p, dir, last, again, c});
  }
}

void CheckJoin(std::string_view a, std::string_view b) {
  const std::string joined = JoinPath(a, b);
  if (a.empty() && b.empty()) {
    Require(joined.empty(), "joining two empty paths gives \"\"", {joined});
    return;
  }
  std::string whole;
  if (a.empty() || b.empty()) {
    whole = a.empty() ? b : a;
  } else {
    whole = std::string(a) + "/" + std::string(b);
  }
  const std::string ref = ReferenceClean(whole);
  Require(joined == ref, "join is the clean of the parts joined by \"/\"",
          {a, b, joined, ref});

  // b naming one entry: the join is that entry inside a's clean form.
  const std::string name = CleanPath(b);
  const bool one_name = !b.empty() && name.find('/') == std::string::npos &&
                        name != "." && name != "..";
  if (a.empty() || !one_name) {
    return;
  }
  const std::string dir = DirPart(joined);
  const std::string clean_a = CleanPath(a);
  Require(dir == clean_a, "the dir part of join(a, name) is clean(a)",
          {a, b, joined, dir, clean_a});
  const std::string last = LastElement(joined);
  Require(last == name, "the last element of join(a, name) is the name",
          {a, b, joined, last, name});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view a = input.substr(0, nul);
  const std::string_view b = nul == std::string_view::npos
                                 ? std::string_view()
                                 : input.substr(nul + 1);
  CheckOne(input);
  CheckOne(a);
  CheckOne(b);
  CheckJoin(a, b);
  CheckJoin(b, a);
  return 0;
}
