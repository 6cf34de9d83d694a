// The live terminal view of the simulated screen: the 80 x 25 colour text buffer drawn with
// ncurses as the program writes it, a status line under it, and the terminal's keys typed
// into the simulated keyboard.
#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1
#endif
#include <curses.h>
#include <langinfo.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sim/screen.h"
#include "tools/romflash_sim/options.h"
#include "tools/runner/flash_phases.h"
#include "tools/runner/pace.h"

namespace romflash_sim {

namespace {

constexpr int VIEW_ROWS = sim::SCREEN_ROWS + 1;  // the screen and the status line under it
constexpr int VIEW_COLUMNS = sim::SCREEN_COLUMNS;
constexpr uint64_t LIVE_CHECK_NS = 20'000'000;               // machine time between looks at a running program
constexpr auto LIVE_REDRAW_GAP = std::chrono::milliseconds(50);  // host time between live redraws
constexpr int INPUT_POLL_MS = 200;                           // how long a key wait sleeps between checks
constexpr int ESCAPE_DELAY_MS = 25;                          // Esc alone versus the start of a key sequence
constexpr size_t TYPE_AHEAD_KEYS = 15;                       // the BIOS keyboard buffer holds 15 keystrokes
constexpr wint_t CTRL_C = 3;
constexpr uint8_t CURSOR_OFF_BIT = 0x20;  // start scan line bit 5: the CRT controller shows no cursor
constexpr uint8_t BLINK_BIT = 0x80;
constexpr uint8_t BRIGHT_BIT = 0x08;

volatile std::sig_atomic_t g_signalled = 0;
void on_signal(int) { g_signalled = 1; }

// ---- Colours -------------------------------------------------------------------------------

// Terminal colour numbers of the 8 ANSI colours in the order of the text attribute's colour
// bits (blue is bit 0, red bit 2).
constexpr short ANSI_OF_TEXT_COLOUR[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                          COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// The 16 text colours as well as the terminal can show them.
class Palette {
 public:
  void init() {
    if (!has_colors()) return;
    start_color();
    if (COLORS >= 256) {
      mode_ = Mode::Exact;
      for (int i = 0; i < 16; ++i) terminal_colour_[i] = nearest_xterm_colour(sim::TEXT_COLOURS[i]);
    } else if (COLORS >= 16) {
      mode_ = Mode::Sixteen;
      for (int i = 0; i < 16; ++i) terminal_colour_[i] = short(ANSI_OF_TEXT_COLOUR[i & 7] + (i & 8));
    } else {
      mode_ = Mode::Eight;  // bright foregrounds become bold
      for (int i = 0; i < 16; ++i) terminal_colour_[i] = ANSI_OF_TEXT_COLOUR[i & 7];
    }
  }

  // Curses attributes and colour pair of a text attribute byte.
  void look(uint8_t attribute, attr_t* attrs, short* pair) {
    int fg = attribute & 0x0F;
    const int bg = (attribute >> 4) & 0x07;  // bit 7 is blink, not a bright background
    *attrs = (attribute & BLINK_BIT) ? A_BLINK : A_NORMAL;
    if (mode_ == Mode::Mono) {
      if (attribute & BRIGHT_BIT) *attrs |= A_BOLD;
      if (bg > fg) *attrs |= A_REVERSE;
      *pair = 0;
      return;
    }
    if (mode_ == Mode::Eight && (fg & BRIGHT_BIT)) {
      *attrs |= A_BOLD;
      fg &= 7;
    }
    *pair = pair_for(fg, bg);
  }

 private:
  enum class Mode { Mono, Eight, Sixteen, Exact };

  short pair_for(int fg, int bg) {
    const int key = fg * 8 + bg;
    auto it = pairs_.find(key);
    if (it != pairs_.end()) return it->second;
    if (next_pair_ >= COLOR_PAIRS || next_pair_ > SHRT_MAX) return 0;
    const short p = short(next_pair_++);
    init_pair(p, terminal_colour_[fg], terminal_colour_[bg]);
    pairs_[key] = p;
    return p;
  }

  // The closest colour of the xterm 256-colour cube and grey ramp (16 to 255; 0 to 15 are
  // left to the terminal's theme).
  static short nearest_xterm_colour(uint32_t rgb) {
    static const int CUBE_LEVELS[6] = {0, 95, 135, 175, 215, 255};
    const int r = int(rgb >> 16 & 0xFF), g = int(rgb >> 8 & 0xFF), b = int(rgb & 0xFF);
    int best = 16;
    long best_distance = -1;
    for (int i = 16; i < 256; ++i) {
      int cr, cg, cb;
      if (i < 232) {
        cr = CUBE_LEVELS[(i - 16) / 36];
        cg = CUBE_LEVELS[(i - 16) / 6 % 6];
        cb = CUBE_LEVELS[(i - 16) % 6];
      } else {
        cr = cg = cb = 8 + 10 * (i - 232);
      }
      const long d = long(cr - r) * (cr - r) + long(cg - g) * (cg - g) + long(cb - b) * (cb - b);
      if (best_distance < 0 || d < best_distance) {
        best = i;
        best_distance = d;
      }
    }
    return short(best);
  }

  Mode mode_ = Mode::Mono;
  short terminal_colour_[16] = {};
  std::map<int, short> pairs_;
  int next_pair_ = 1;
};

// ---- Characters ----------------------------------------------------------------------------

// Line and block characters of code page 437 for a terminal without Unicode: the line-drawing
// set of the terminal (single lines only) or a plain stand-in.
chtype ascii_glyph(uint8_t ch) {
  switch (ch) {
    case 0xB3: case 0xBA: return ACS_VLINE;
    case 0xC4: case 0xCD: return ACS_HLINE;
    case 0xDA: case 0xC9: case 0xD5: case 0xD6: return ACS_ULCORNER;
    case 0xBF: case 0xBB: case 0xB7: case 0xB8: return ACS_URCORNER;
    case 0xC0: case 0xC8: case 0xD3: case 0xD4: return ACS_LLCORNER;
    case 0xD9: case 0xBC: case 0xBD: case 0xBE: return ACS_LRCORNER;
    case 0xC3: case 0xCC: case 0xC6: case 0xC7: return ACS_LTEE;
    case 0xB4: case 0xB9: case 0xB5: case 0xB6: return ACS_RTEE;
    case 0xC2: case 0xCB: case 0xD1: case 0xD2: return ACS_TTEE;
    case 0xC1: case 0xCA: case 0xCF: case 0xD0: return ACS_BTEE;
    case 0xC5: case 0xCE: case 0xD7: case 0xD8: return ACS_PLUS;
    case 0xB0: case 0xB1: case 0xB2: return ACS_CKBOARD;
    case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF: return ACS_BLOCK;
    case 0x18: return ACS_UARROW;
    case 0x19: return ACS_DARROW;
    case 0x1A: return ACS_RARROW;
    case 0x1B: return ACS_LARROW;
    case 0xF9: case 0xFA: case 0x07: return ACS_BULLET;
    case 0x00: return ' ';
    default: return (ch >= 0x20 && ch < 0x7F) ? chtype(ch) : chtype('?');
  }
}

// ---- Keys ----------------------------------------------------------------------------------

enum class InputKind { None, Key, Quit, Resize, Ignored };

struct Input {
  InputKind kind = InputKind::None;
  sim::Keystroke key{0, 0};
};

Input key_input(const char* name) {
  Input in;
  if (auto k = sim::parse_key_name(name)) {
    in.kind = InputKind::Key;
    in.key = *k;
  } else {
    in.kind = InputKind::Ignored;
  }
  return in;
}

Input key_input(sim::Keystroke k) {
  Input in;
  in.kind = InputKind::Key;
  in.key = k;
  return in;
}

// A terminal key (curses function key code) as the PC keyboard's keystroke.
Input map_function_key(wint_t code) {
  static const char* const F_KEYS[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"};
  for (int i = 1; i <= 10; ++i)
    if (code == wint_t(KEY_F(i))) return key_input(F_KEYS[i - 1]);
  switch (code) {
    case KEY_UP: return key_input("up");
    case KEY_DOWN: return key_input("down");
    case KEY_LEFT: return key_input("left");
    case KEY_RIGHT: return key_input("right");
    case KEY_PPAGE: return key_input("pgup");
    case KEY_NPAGE: return key_input("pgdn");
    case KEY_HOME: return key_input("home");
    case KEY_END: return key_input("end");
    case KEY_IC: return key_input("ins");
    case KEY_DC: return key_input("del");
    case KEY_BACKSPACE: return key_input("backspace");
    case KEY_ENTER: return key_input("enter");
    case KEY_BTAB: return key_input(sim::Keystroke{0x0F, 0x00});  // Shift-Tab: the Tab key's scan, no character
    case KEY_RESIZE: return Input{InputKind::Resize, {0, 0}};
    default: break;
  }
  if (code == wint_t(KEY_F(12))) return Input{InputKind::Quit, {0, 0}};
  return Input{InputKind::Ignored, {0, 0}};
}

// A character from the terminal as the PC keyboard's keystroke.
Input map_character(wint_t ch) {
  if (ch == CTRL_C) return Input{InputKind::Quit, {0, 0}};
  if (ch == '\r' || ch == '\n') return key_input("enter");
  if (ch == 0x7F || ch == 0x08) return key_input("backspace");
  if (ch == '\t') return key_input("tab");
  if (ch == 0x1B) return key_input("esc");
  if (ch >= 1 && ch <= 26) {
    // Ctrl with a letter: the letter's scan code with the control character.
    if (auto k = sim::keystroke_for_char(uint8_t('a' + ch - 1))) return key_input(sim::Keystroke{k->scan, uint8_t(ch)});
  }
  if (ch < 0x80) {
    if (auto k = sim::keystroke_for_char(uint8_t(ch))) return key_input(*k);
    return Input{InputKind::Ignored, {0, 0}};
  }
  // Other characters arrive as the BIOS delivers Alt+keypad entry: the code page 437 code
  // with scan code 0.
  for (int code = 0x80; code < 256; ++code)
    if (sim::CP437_TO_UNICODE[code] == ch) return key_input(sim::Keystroke{0x00, uint8_t(code)});
  return Input{InputKind::Ignored, {0, 0}};
}

// ---- The view ------------------------------------------------------------------------------

class TerminalView {
 public:
  explicit TerminalView(runner::Session& session) : session_(session) {}

  bool open(std::string* error) {
    // The locale says what the terminal understands; without UTF-8 the frames are drawn
    // with the terminal's own line-drawing set.
    std::setlocale(LC_ALL, "");
    unicode_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) {
      const char* term = std::getenv("TERM");
      *error = std::string("the terminal view cannot use this terminal (TERM=") + (term ? term : "") +
               "); run headless with --keys";
      return false;
    }
    set_term(screen_);
    open_ = true;
    const char* cursor_address = tigetstr(const_cast<char*>("cup"));
    if (cursor_address == nullptr || cursor_address == reinterpret_cast<char*>(-1)) {
      close();
      *error = "the terminal view needs a terminal that can place the cursor; run headless with --keys";
      return false;
    }
    raw();  // Ctrl-C comes as a key, so the terminal is always put back
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(ESCAPE_DELAY_MS);
    palette_.init();
    return true;
  }

  void close() {
    if (!open_) return;
    curs_set(1);
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
    open_ = false;
  }

  bool big_enough() const { return LINES >= VIEW_ROWS && COLS >= VIEW_COLUMNS; }

  void draw(const std::string& activity) {
    erase();
    if (!big_enough()) {
      draw_too_small();
    } else {
      draw_screen();
      draw_status(activity);
      place_cursor();
    }
    refresh();
    last_draw_ = std::chrono::steady_clock::now();
  }

  bool due_for_redraw() const { return std::chrono::steady_clock::now() - last_draw_ >= LIVE_REDRAW_GAP; }

  // The next input, waiting at most `wait_ms` (0: only what is already there).
  Input read_input(int wait_ms) {
    if (g_signalled) return Input{InputKind::Quit, {0, 0}};
    timeout(wait_ms);
    wint_t ch = 0;
    const int got = get_wch(&ch);
    if (g_signalled) return Input{InputKind::Quit, {0, 0}};
    if (got == ERR) return Input{};
    if (got == KEY_CODE_YES) return map_function_key(ch);
    return map_character(ch);
  }

 private:
  void draw_screen() {
    const sim::ScreenCapture screen(session_.machine());
    for (int row = 1; row <= sim::SCREEN_ROWS; ++row) {
      for (int col = 1; col <= sim::SCREEN_COLUMNS; ++col) {
        const sim::Cell cell = screen.cell(row, col);
        attr_t attrs;
        short pair;
        palette_.look(cell.attribute, &attrs, &pair);
        if (unicode_) {
          wchar_t text[2] = {wchar_t(sim::CP437_TO_UNICODE[cell.ch]), 0};
          cchar_t cc;
          setcchar(&cc, text, attrs, pair, nullptr);
          mvadd_wch(row - 1, col - 1, &cc);
        } else {
          mvaddch(row - 1, col - 1, ascii_glyph(cell.ch) | attrs | COLOR_PAIR(pair));
        }
      }
    }
  }

  void draw_status(const std::string& activity) {
    const sim::Machine& m = session_.machine();
    char line[160];
    std::snprintf(line, sizeof line, " %s board | %.3f s | %s", sim::family_name(m.config().board.family),
                  session_.machine_seconds(), activity.c_str());
    std::string text = line;
    const std::string quit = "Ctrl-C/F12: quit ";
    if (text.size() + quit.size() < size_t(VIEW_COLUMNS)) text += std::string(VIEW_COLUMNS - 1 - text.size() - quit.size(), ' ') + quit;
    if (text.size() > size_t(VIEW_COLUMNS - 1)) text.resize(VIEW_COLUMNS - 1);
    attron(A_REVERSE);
    mvaddstr(sim::SCREEN_ROWS, 0, text.c_str());
    attroff(A_REVERSE);
  }

  // The hardware cursor where the BIOS has it, unless its shape switches it off.
  void place_cursor() {
    const sim::Machine& m = session_.machine();
    const bool visible = (m.cursor_start() & CURSOR_OFF_BIT) == 0 && m.cursor_row() < sim::SCREEN_ROWS &&
                         m.cursor_column() < sim::SCREEN_COLUMNS;
    curs_set(visible ? 1 : 0);
    if (visible) move(m.cursor_row(), m.cursor_column());
  }

  void draw_too_small() {
    curs_set(0);
    const std::string lines[] = {
        "romflash-sim needs a terminal of at least 80 x 26",
        "(this one is " + std::to_string(COLS) + " x " + std::to_string(LINES) + ").",
        "Enlarge it, or press Ctrl-C to quit.",
    };
    int row = 0;
    for (const std::string& l : lines) mvaddnstr(row++, 0, l.c_str(), COLS > 0 ? COLS : 0);
  }

  runner::Session& session_;
  Palette palette_;
  SCREEN* screen_ = nullptr;
  bool unicode_ = true;
  bool open_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// Keys for the program from the terminal. Keys typed while the program runs are kept, as
// the BIOS keeps them, and handed over when it next asks.
class TerminalKeys : public sim::KeySource {
 public:
  TerminalKeys(TerminalView& view, sim::Machine& machine, runner::Pacer& pacer)
      : view_(view), machine_(machine), pacer_(pacer) {}

  std::optional<sim::Keystroke> next_key() override {
    if (!pending_.empty()) {
      const sim::Keystroke k = pending_.front();
      pending_.pop_front();
      return k;
    }
    if (quit_) return std::nullopt;
    view_.draw("waiting for a key");
    for (;;) {
      const Input in = view_.read_input(INPUT_POLL_MS);
      if (in.kind == InputKind::Quit) {
        // Quitting at a key wait interrupts the run as it does while the program runs.
        quit_ = true;
        interrupted_ = true;
        machine_.stop(sim::StopReason::Interrupted);
        return std::nullopt;
      }
      if (in.kind == InputKind::Resize) view_.draw("waiting for a key");
      if (in.kind == InputKind::Key && view_.big_enough()) {
        pacer_.restart(machine_.clock().now_ns());  // the user's time is not the machine's
        return in.key;
      }
    }
  }

  // While the program runs: redraw now and then, keep typed keys, notice a quit.
  void on_running(sim::Machine& machine) {
    for (;;) {
      const Input in = view_.read_input(0);
      if (in.kind == InputKind::None) break;
      if (in.kind == InputKind::Quit) {
        quit_ = true;
        interrupted_ = true;
        // The run ends at the program's next bus cycle.
        machine.stop(sim::StopReason::Interrupted);
        return;
      }
      if (in.kind == InputKind::Key && pending_.size() < TYPE_AHEAD_KEYS) pending_.push_back(in.key);
      if (in.kind == InputKind::Resize) view_.draw(running_activity(machine));
    }
    if (view_.due_for_redraw()) view_.draw(running_activity(machine));
    pacer_.keep_pace(machine.clock().now_ns(), [this] {
      if (view_.due_for_redraw()) view_.draw(running_activity(machine_));
      return g_signalled != 0;
    });
    if (g_signalled) {
      quit_ = true;
      interrupted_ = true;
      machine.stop(sim::StopReason::Interrupted);
    }
  }

  bool quit() const { return quit_; }

  // What the flash is going through during the reprogramming run, read from the board's
  // devices: the chip's phase, or, while the chip is idle, whether the write path is open and
  // 12 V switched on; "running" while the flash is left alone.
  std::string running_activity(sim::Machine& machine) {
    sim::Board& board = machine.board();
    if (!flash_label_) flash_label_ = std::make_unique<runner::FlashActivityLabel>(board);
    const std::string flash = flash_label_->now(board);
    if (!flash.empty()) return flash;
    if (board.flash_writes_reach_chip()) return board.flash_vpp_switched_on() ? "write path open, Vpp on" : "write path open";
    if (board.flash_vpp_switched_on()) return "Vpp on";
    return "running";
  }
  bool interrupted() const { return interrupted_; }

 private:
  TerminalView& view_;
  sim::Machine& machine_;
  runner::Pacer& pacer_;
  std::deque<sim::Keystroke> pending_;
  std::unique_ptr<runner::FlashActivityLabel> flash_label_;
  bool quit_ = false;
  bool interrupted_ = false;
};

// Restores the terminal on every way out.
struct ViewCloser {
  TerminalView& view;
  ~ViewCloser() { view.close(); }
};

}  // namespace

bool run_interactive(runner::Session& session, const Options& opt, std::string* error) {
  TerminalView view(session);
  if (!view.open(error)) return false;
  ViewCloser closer{view};
  g_signalled = 0;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGHUP, on_signal);

  // Until the terminal can show the whole screen, the run does not start.
  view.draw("starting");
  while (!view.big_enough()) {
    const Input in = view.read_input(INPUT_POLL_MS);
    if (in.kind == InputKind::Quit) {
      *error = "quit before the run started";
      return false;
    }
    if (in.kind == InputKind::Resize) view.draw("starting");
  }

  runner::Pacer pacer(opt.pace);
  TerminalKeys keys(view, session.machine(), pacer);
  session.set_key_source(&keys);
  // A slow pace looks more often, so that keys and redraws keep up with the wall clock.
  const uint64_t check_ns =
      pacer.active() && opt.pace < 1 ? std::max<uint64_t>(uint64_t(double(LIVE_CHECK_NS) * opt.pace), 10000) : LIVE_CHECK_NS;
  pacer.restart(session.machine().clock().now_ns());
  session.machine().set_periodic(check_ns, [&] { keys.on_running(session.machine()); });
  session.run(opt.program_args);
  session.machine().set_periodic(0, nullptr);
  session.set_key_source(nullptr);

  if (keys.interrupted()) {
    char when[64];
    std::snprintf(when, sizeof when, "%.6f", session.machine_seconds());
    *error = std::string("run interrupted at machine time ") + when + " s; flash file, picture and report not written";
    return false;
  }

  // The final screen stays until a key is pressed.
  if (!keys.quit()) {
    const std::string result = session.result();
    const std::string ended = "ended: " + session.outcome() + (result.empty() ? "" : ", " + result) + " - press a key";
    view.draw(ended);
    for (;;) {
      const Input in = view.read_input(INPUT_POLL_MS);
      if (in.kind == InputKind::Resize) view.draw(ended);
      if (in.kind == InputKind::Key || in.kind == InputKind::Quit || in.kind == InputKind::Ignored) break;
    }
  }
  return true;
}

}  // namespace romflash_sim
