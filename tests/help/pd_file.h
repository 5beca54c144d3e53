// Reads a saved Pd patch as Pd does: canvases, their boxes in creation order (the numbers
// that "#X connect" uses) and their connections. Enough to check how a help patch is laid
// out without running Pd.
#pragma once

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vt {

struct PdBox {
  std::string kind;                // obj, msg, text, floatatom, symbolatom, restore (a subpatch)
  int x = 0, y = 0;
  std::vector<std::string> words;  // what follows the position: class and arguments, or text
  int sub = -1;                    // for a subpatch: its canvas in PdFile::canvases

  bool is(const std::string& kind_, const std::string& first) const {
    return kind == kind_ && !words.empty() && words[0] == first;
  }
  std::string text() const {
    std::string t;
    for (auto& w : words) t += (t.empty() ? "" : " ") + w;
    return t;
  }
};

struct PdCanvas {
  int x = 0, y = 0, w = 0, h = 0;  // where its window opens, and its size
  std::string name;                // empty for the patch itself
  std::vector<PdBox> boxes;
  std::vector<std::array<int, 4>> conns;  // from, outlet, to, inlet
};

struct PdFile {
  std::vector<PdCanvas> canvases;  // [0] is the patch itself
  std::string error;               // what could not be read, if anything

  // Reads `path`. A record is what ends in an unescaped ';' at the end of a line.
  explicit PdFile(const std::string& path) {
    std::ifstream f(path);
    if (!f) {
      error = "cannot read " + path;
      return;
    }
    std::stringstream all;
    all << f.rdbuf();
    const std::string s = all.str();
    std::vector<int> open;  // canvases being read, innermost last
    std::string rec;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == ';' && (i == 0 || s[i - 1] != '\\') && (i + 1 == s.size() || s[i + 1] == '\n')) {
        take(rec, open);
        rec.clear();
        if (i + 1 < s.size()) i++;
      } else {
        rec += s[i] == '\n' ? ' ' : s[i];
      }
    }
    if (!open.empty() && open.size() != 1) error = "a subpatch is not closed";
  }

  const PdCanvas& top() const { return canvases.at(0); }

 private:
  void take(const std::string& rec, std::vector<int>& open) {
    std::istringstream in(rec);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.size() < 2) return;
    auto num = [&](size_t k) { return k < w.size() ? std::atoi(w[k].c_str()) : 0; };
    if (w[0] == "#N" && w[1] == "canvas") {
      PdCanvas c;
      c.x = num(2), c.y = num(3), c.w = num(4), c.h = num(5);
      if (!open.empty() && w.size() > 6) c.name = w[6];
      canvases.push_back(c);
      open.push_back(static_cast<int>(canvases.size()) - 1);
      return;
    }
    if (w[0] != "#X" || open.empty()) return;
    PdCanvas& here = canvases[open.back()];
    const std::string& k = w[1];
    if (k == "connect" && w.size() >= 6) {
      here.conns.push_back({num(2), num(3), num(4), num(5)});
    } else if (k == "restore") {
      if (open.size() < 2) {
        error = "a restore without its canvas";
        return;
      }
      int sub = open.back();
      open.pop_back();
      PdBox b;
      b.kind = k, b.x = num(2), b.y = num(3), b.sub = sub;
      b.words.assign(w.begin() + 4, w.end());
      canvases[open.back()].boxes.push_back(b);
    } else if (k == "obj" || k == "msg" || k == "text" || k == "floatatom" ||
               k == "symbolatom" || k == "listbox") {
      PdBox b;
      b.kind = k, b.x = num(2), b.y = num(3);
      b.words.assign(w.begin() + 4, w.end());
      here.boxes.push_back(b);
    }
  }
};

}  // namespace vt
