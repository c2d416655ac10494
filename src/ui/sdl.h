// The screen and the gamepad, through SDL2.
//
// SDL2 is loaded at run time from the device's own copy (the handheld's firmware
// brings one; desktops have Debian's), so the executable never names it as a library
// it needs and the commands that draw nothing run where SDL is absent. The 19
// functions used are bound by name with prototypes of our own, and four more that
// only describe the device for the log are bound when the library has them.
//
// A Display belongs to the thread that opened it: SDL's video and event functions
// must be called from the thread that initialised SDL, so Show, Poll and Close are
// called there only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ui/draw.h"

namespace quorvane::ui {

// What one Poll reports.
enum Input : int {
  InputNone = 0,     // nothing mapped to an input is queued
  InputConfirm = 1,  // the A button, Return or Space
  InputBack = 2,     // the B button, Escape, Backspace, a request to close the window
  InputOther = 3,    // some other key or button was pressed
};

// SDL2's event types and the offsets of the fields read from its SDL_Event union.
namespace sdlevent {
inline constexpr uint32_t Quit = 0x100;
inline constexpr uint32_t KeyDown = 0x300;
inline constexpr uint32_t JoyButtonDown = 0x603;
inline constexpr uint32_t JoyDeviceAdded = 0x605;
inline constexpr uint32_t ControllerAxisMotion = 0x650;
inline constexpr uint32_t ControllerButtonDown = 0x651;
inline constexpr std::size_t whichOffset = 8;    // SDL_JoyDeviceEvent.which, int32
inline constexpr std::size_t buttonOffset = 12;  // SDL_JoyButtonEvent / SDL_ControllerButtonEvent .button, uint8
inline constexpr std::size_t symOffset = 20;     // SDL_KeyboardEvent.keysym.sym, int32
// SDL2's SDL_Event is 56 bytes; room to spare for any build of it.
inline constexpr std::size_t size = 64;
}  // namespace sdlevent

// The SDL2 functions this program calls, bound by name.
struct SdlFunctions {
  int (*Init)(uint32_t flags) = nullptr;
  void (*Quit)() = nullptr;
  const char* (*GetError)() = nullptr;
  void* (*CreateWindow)(const char* title, int x, int y, int w, int h, uint32_t flags) = nullptr;
  void* (*CreateRenderer)(void* window, int index, uint32_t flags) = nullptr;
  int (*GetRendererOutputSize)(void* renderer, int* w, int* h) = nullptr;
  void* (*CreateTexture)(void* renderer, uint32_t format, int access, int w, int h) = nullptr;
  int (*UpdateTexture)(void* texture, const void* rect, const void* pixels, int pitch) = nullptr;
  int (*RenderClear)(void* renderer) = nullptr;
  int (*RenderCopy)(void* renderer, void* texture, const void* src, const void* dst) = nullptr;
  void (*RenderPresent)(void* renderer) = nullptr;
  int (*PollEvent)(void* event) = nullptr;
  int (*ShowCursor)(int toggle) = nullptr;
  int (*NumJoysticks)() = nullptr;
  void* (*JoystickOpen)(int index) = nullptr;
  int (*IsGameController)(int index) = nullptr;
  void* (*GameControllerOpen)(int index) = nullptr;
  void (*DestroyTexture)(void* texture) = nullptr;
  int (*SetHint)(const char* name, const char* value) = nullptr;  // returns SDL_bool
  // Optional (null when the library lacks them): what the log says of the device.
  const char* (*GetCurrentVideoDriver)() = nullptr;
  void (*GetVersion)(uint8_t version[3]) = nullptr;  // SDL_version: major, minor, patch
  int (*GetRendererInfo)(void* renderer, void* info) = nullptr;  // SDL_RendererInfo, its name first
  const char* (*JoystickNameForIndex)(int index) = nullptr;
};

// The file names SDL2 is looked for under, in order.
inline constexpr const char* sdlLibraryNames[] = {"libSDL2-2.0.so.0", "libSDL2-2.0.so", "libSDL2.so"};

// Opens the first of `names` that loads (binding every symbol now and making them
// global, as SDL's own plug-ins expect) and binds the 19 functions. Fails with
// "loading SDL2: <loader message for the last name>" when none opens, and with
// "loading SDL2: <name> lacks <function>" when the library that opened misses one.
ErrorOr<SdlFunctions> load(std::span<const char* const> names);

// The size QUORVANE_WINDOW asks for, "WIDTHxHEIGHT" with both at least 1.
struct WindowSize {
  int width = 0;
  int height = 0;
};
// The requested window size: none when the variable is unset or empty (full screen),
// an error naming the variable and its text when it is no such size (or overflows).
ErrorOr<std::optional<WindowSize>> windowFromEnv();

class Display {
 public:
  // Loads SDL2, opens one window (full screen, or a centred window of the size
  // QUORVANE_WINDOW gives) with a renderer (accelerated, else software) and a
  // streaming texture of the renderer's output size, hides the cursor and opens every
  // pad. stockPad: pads are read as raw joysticks with the stock firmware's button
  // numbers (0 confirm, 1 and 8 back); otherwise pads that SDL knows as game
  // controllers are opened as such. An error names the step that failed and SDL's text.
  // A video driver that shows nothing ("offscreen", "dummy"), which SDL falls back to
  // where it finds no screen, is refused unless SDL_VIDEODRIVER asks for it.
  // Pad events are asked for also while the window lacks the keyboard focus, which a
  // handheld's video driver may never give it. Logs once what it found: SDL's
  // version, the video driver, the renderer and the pads.
  static ErrorOr<Display> Open(bool stockPad);
  // Open with SDL looked for under `libraryNames`.
  static ErrorOr<Display> Open(bool stockPad, std::span<const char* const> libraryNames);

  Display(Display&& o) noexcept;
  Display& operator=(Display&& o) noexcept;
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  ~Display() { Close(); }

  // The renderer's output size in pixels, read once when the display opened.
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Shows an RGBA image of exactly Width() x Height() pixels (rows of `stride` bytes)
  // in place of what the screen shows. Failures are ignored; the next Show tries again.
  void Show(const uint8_t* pixels, int stride);
  // Shows the canvas; one of another size than the display is not shown.
  void Show(const Canvas& canvas);

  // The first queued input, reading past events that map to none (releases, motion,
  // window events) and opening pads that are plugged in. Never waits. The first few
  // pad buttons that map to nothing are logged, once each, so that a report from a
  // device with an unfamiliar pad says which numbers it sends.
  Input Poll();

  // Releases the texture and shuts SDL down. Safe to call again: later calls do nothing.
  void Close();

 private:
  Display() = default;
  // Opens pad `index` and says how, for the log: its name, and whether it was opened
  // as a joystick or a game controller.
  std::string openPad(int index);
  // Logs a pad button that maps to nothing, the first few distinct ones only.
  void noteUnmapped(const char* kind, int button);

  static constexpr int unmappedLogged = 8;

  SdlFunctions sdl_;
  void* renderer_ = nullptr;
  void* texture_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool stockPad_ = false;
  // The unmapped buttons logged so far: kind ('j' raw joystick, 'c' controller) and number.
  std::vector<std::pair<char, int>> unmapped_;
};

}  // namespace quorvane::ui
