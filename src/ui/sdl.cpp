#include "ui/sdl.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/ranges.h>

#include "base/log.h"
#include "base/quote.h"

namespace quorvane::ui {
namespace {

// SDL2's constants, by their SDL names.
constexpr uint32_t SDL_INIT_VIDEO = 0x20, SDL_INIT_JOYSTICK = 0x200, SDL_INIT_GAMECONTROLLER = 0x2000;
constexpr int SDL_WINDOWPOS_CENTERED = 0x2FFF0000;
constexpr uint32_t SDL_WINDOW_SHOWN = 0x4, SDL_WINDOW_FULLSCREEN_DESKTOP = 0x1001;
constexpr uint32_t SDL_RENDERER_SOFTWARE = 0x1, SDL_RENDERER_ACCELERATED = 0x2;
constexpr int SDL_DISABLE = 0;
// Bytes R, G, B, A in memory on a little-endian machine: the canvas's own layout.
constexpr uint32_t SDL_PIXELFORMAT_ABGR8888 = 0x16762004;
constexpr int SDL_TEXTUREACCESS_STREAMING = 1;
constexpr int32_t SDLK_BACKSPACE = 8, SDLK_RETURN = 13, SDLK_ESCAPE = 27, SDLK_SPACE = 32;
constexpr uint8_t SDL_CONTROLLER_BUTTON_A = 0, SDL_CONTROLLER_BUTTON_B = 1;
// The stock firmware's raw joystick numbering.
constexpr uint8_t stockConfirm = 0, stockBack = 1, stockMenu = 8;

template <typename Fn>
bool bind(void* library, const char* name, Fn*& slot) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) return false;
  slot = reinterpret_cast<Fn*>(symbol);
  return true;
}

// Binds every function; the name of the first one missing, or null.
const char* bindAll(void* lib, SdlFunctions& f) {
  struct Binding {
    const char* name;
    bool (*bind)(void*, const char*, SdlFunctions&);
  };
#define QUORVANE_SDL_BINDING(field) \
  Binding { "SDL_" #field, [](void* l, const char* n, SdlFunctions& s) { return bind(l, n, s.field); } }
  static constexpr Binding bindings[] = {
      QUORVANE_SDL_BINDING(Init),           QUORVANE_SDL_BINDING(Quit),
      QUORVANE_SDL_BINDING(GetError),       QUORVANE_SDL_BINDING(CreateWindow),
      QUORVANE_SDL_BINDING(CreateRenderer), QUORVANE_SDL_BINDING(GetRendererOutputSize),
      QUORVANE_SDL_BINDING(CreateTexture),  QUORVANE_SDL_BINDING(UpdateTexture),
      QUORVANE_SDL_BINDING(RenderClear),    QUORVANE_SDL_BINDING(RenderCopy),
      QUORVANE_SDL_BINDING(RenderPresent),  QUORVANE_SDL_BINDING(PollEvent),
      QUORVANE_SDL_BINDING(ShowCursor),     QUORVANE_SDL_BINDING(NumJoysticks),
      QUORVANE_SDL_BINDING(JoystickOpen),   QUORVANE_SDL_BINDING(IsGameController),
      QUORVANE_SDL_BINDING(GameControllerOpen), QUORVANE_SDL_BINDING(DestroyTexture),
      QUORVANE_SDL_BINDING(SetHint),
  };
#undef QUORVANE_SDL_BINDING
  static_assert(std::size(bindings) == 19);
  for (const Binding& b : bindings) {
    if (!b.bind(lib, b.name, f)) return b.name;
  }
  return nullptr;
}

// "<step>: <SDL's error text>".
Error sdlError(const SdlFunctions& sdl, std::string_view step) {
  const char* text = sdl.GetError();
  return Error(std::string(step) + (text != nullptr ? text : ""));
}

template <typename T>
T eventField(const unsigned char* event, std::size_t offset) {
  T v;
  std::memcpy(&v, event + offset, sizeof v);
  return v;
}

// A positive decimal int that is all of `text`.
std::optional<int> positiveInt(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// The video driver SDL chose when it is one that shows nothing and SDL_VIDEODRIVER did
// not ask for it: where SDL finds no screen at all (no X server, no Wayland, no
// framebuffer) it falls back to such a driver, and the app would run unseen.
std::optional<std::string> invisibleDriver(const SdlFunctions& sdl) {
  if (sdl.GetCurrentVideoDriver == nullptr) return std::nullopt;
  const char* chosen = sdl.GetCurrentVideoDriver();
  if (chosen == nullptr) return std::nullopt;
  std::string_view name(chosen);
  if (name != "offscreen" && name != "dummy") return std::nullopt;
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if (asked != nullptr && std::string_view(asked).find(name) != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// SDL's error text, never null.
std::string sdlText(const SdlFunctions& sdl) {
  const char* text = sdl.GetError();
  return text != nullptr ? text : "";
}

// "SDL 2.0.12, video driver "kmsdrm", renderer "opengles2" 640x480": what a report
// from a device needs to say about its display.
std::string describe(const SdlFunctions& sdl, void* renderer, int width, int height) {
  std::string version = "SDL (version unknown)";
  if (sdl.GetVersion != nullptr) {
    uint8_t v[3] = {};
    sdl.GetVersion(v);
    version = fmt::format("SDL {}.{}.{}", v[0], v[1], v[2]);
  }
  const char* driver = sdl.GetCurrentVideoDriver != nullptr ? sdl.GetCurrentVideoDriver() : nullptr;
  std::string rendererName = "?";
  if (sdl.GetRendererInfo != nullptr) {
    // SDL_RendererInfo starts with the renderer's name; the rest (under 100 bytes in
    // every SDL2) is not read.
    alignas(8) unsigned char info[256] = {};
    const char* name = nullptr;
    if (sdl.GetRendererInfo(renderer, info) == 0) std::memcpy(&name, info, sizeof name);
    if (name != nullptr) rendererName = name;
  }
  return fmt::format("{}, video driver {}, renderer {} {}x{}", version, quote(driver != nullptr ? driver : "?"),
                     quote(rendererName), width, height);
}

}  // namespace

ErrorOr<SdlFunctions> load(std::span<const char* const> names) {
  void* lib = nullptr;
  std::string loaderError = "no library name to try";
  for (const char* name : names) {
    lib = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (lib != nullptr) {
      SdlFunctions f;
      if (const char* missing = bindAll(lib, f)) {
        dlclose(lib);
        return fail(wrap("loading SDL2", errorf("{} lacks {}", name, missing)));
      }
      (void)bind(lib, "SDL_GetCurrentVideoDriver", f.GetCurrentVideoDriver);
      (void)bind(lib, "SDL_GetVersion", f.GetVersion);
      (void)bind(lib, "SDL_GetRendererInfo", f.GetRendererInfo);
      (void)bind(lib, "SDL_JoystickNameForIndex", f.JoystickNameForIndex);
      return f;
    }
    const char* e = dlerror();
    loaderError = e != nullptr ? e : "cannot open " + std::string(name);
  }
  return fail(wrap("loading SDL2", Error(loaderError)));
}

ErrorOr<std::optional<WindowSize>> windowFromEnv() {
  const char* value = std::getenv("QUORVANE_WINDOW");
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string_view text(value);
  auto x = text.find('x');
  std::optional<int> w, h;
  if (x != std::string_view::npos) {
    w = positiveInt(text.substr(0, x));
    h = positiveInt(text.substr(x + 1));
  }
  if (!w || !h) {
    return fail(errorf("QUORVANE_WINDOW {} is not a window size such as 640x480", quote(text)));
  }
  return WindowSize{*w, *h};
}

ErrorOr<Display> Display::Open(bool stockPad) { return Open(stockPad, sdlLibraryNames); }

ErrorOr<Display> Display::Open(bool stockPad, std::span<const char* const> libraryNames) {
  // Read before SDL starts, so that a mistyped size leaves nothing half open.
  auto window = windowFromEnv();
  if (!window) return fail(window.error());
  auto sdl = load(libraryNames);
  if (!sdl) return fail(sdl.error());

  Display d;
  d.sdl_ = *sdl;
  d.stockPad_ = stockPad;
  // SDL drops pad events while no window has the keyboard focus, and a handheld's video
  // driver may never give it: the pad would be dead.
  d.sdl_.SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
  if (d.sdl_.Init(SDL_INIT_VIDEO | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) {
    return fail(sdlError(d.sdl_, "SDL_Init: "));
  }
  if (auto driver = invisibleDriver(d.sdl_)) {
    d.sdl_.Quit();
    return fail(errorf("SDL_Init: no screen to show the app on (SDL found only its {} video driver)", quote(*driver)));
  }
  // Full screen at the desktop's resolution (SDL ignores the size), or a window of the
  // size asked for.
  int width = 0, height = 0;
  uint32_t flags = SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_SHOWN;
  if (*window) {
    width = (*window)->width, height = (*window)->height;
    flags = SDL_WINDOW_SHOWN;
  }
  void* win = d.sdl_.CreateWindow("Quorvane", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, flags);
  if (win == nullptr) return fail(sdlError(d.sdl_, "SDL_CreateWindow: "));
  d.renderer_ = d.sdl_.CreateRenderer(win, -1, SDL_RENDERER_ACCELERATED);
  if (d.renderer_ == nullptr) d.renderer_ = d.sdl_.CreateRenderer(win, -1, SDL_RENDERER_SOFTWARE);
  if (d.renderer_ == nullptr) return fail(sdlError(d.sdl_, "SDL_CreateRenderer: "));
  d.sdl_.ShowCursor(SDL_DISABLE);
  d.sdl_.GetRendererOutputSize(d.renderer_, &width, &height);
  d.width_ = width, d.height_ = height;
  d.texture_ = d.sdl_.CreateTexture(d.renderer_, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_STREAMING, width, height);
  if (d.texture_ == nullptr) return fail(sdlError(d.sdl_, "SDL_CreateTexture: "));
  // Asked again at every step: opening one pad may make SDL notice another.
  std::vector<std::string> pads;
  for (int i = 0; i < d.sdl_.NumJoysticks(); ++i) pads.push_back(d.openPad(i));
  logf("display: {}, {} {}{}{}", describe(d.sdl_, d.renderer_, width, height), pads.size(),
       pads.size() == 1 ? "pad" : "pads", pads.empty() ? "" : ": ", fmt::join(pads, ", "));
  return d;
}

Display::Display(Display&& o) noexcept
    : sdl_(o.sdl_),
      renderer_(std::exchange(o.renderer_, nullptr)),
      texture_(std::exchange(o.texture_, nullptr)),
      width_(o.width_),
      height_(o.height_),
      stockPad_(o.stockPad_),
      unmapped_(std::move(o.unmapped_)) {}

Display& Display::operator=(Display&& o) noexcept {
  if (this != &o) {
    Close();
    sdl_ = o.sdl_;
    renderer_ = std::exchange(o.renderer_, nullptr);
    texture_ = std::exchange(o.texture_, nullptr);
    width_ = o.width_, height_ = o.height_, stockPad_ = o.stockPad_;
    unmapped_ = std::move(o.unmapped_);
  }
  return *this;
}

std::string Display::openPad(int index) {
  // The handles are not kept: SDL holds the pads open until it shuts down. A pad that
  // fails to open is left alone.
  const char* how = "joystick";
  void* opened = nullptr;
  if (!stockPad_ && sdl_.IsGameController(index) != 0) {
    how = "game controller";
    opened = sdl_.GameControllerOpen(index);
  } else {
    opened = sdl_.JoystickOpen(index);
  }
  const char* name = sdl_.JoystickNameForIndex != nullptr ? sdl_.JoystickNameForIndex(index) : nullptr;
  return fmt::format("{} as {}{}", quote(name != nullptr ? name : "?"), how,
                     opened == nullptr ? fmt::format(" (did not open: {})", sdlText(sdl_)) : "");
}

void Display::noteUnmapped(const char* kind, int button) {
  if (unmapped_.size() >= unmappedLogged) return;
  std::pair<char, int> key{kind[0], button};
  if (std::ranges::find(unmapped_, key) != unmapped_.end()) return;
  unmapped_.push_back(key);
  logf("display: {} button {} does nothing here", kind, button);
}

void Display::Show(const uint8_t* pixels, int stride) {
  if (texture_ == nullptr) return;
  sdl_.UpdateTexture(texture_, nullptr, pixels, stride);
  sdl_.RenderClear(renderer_);
  sdl_.RenderCopy(renderer_, texture_, nullptr, nullptr);
  sdl_.RenderPresent(renderer_);
}

void Display::Show(const Canvas& canvas) {
  // SDL reads Height() rows of the texture's size from the pixels: a smaller image
  // would be read past its end.
  if (canvas.Width() != width_ || canvas.Height() != height_) return;
  Show(canvas.Pix().data(), canvas.Stride());
}

Input Display::Poll() {
  if (texture_ == nullptr) return InputNone;
  alignas(8) unsigned char event[sdlevent::size];
  while (true) {
    std::memset(event, 0, sizeof event);
    if (sdl_.PollEvent(event) == 0) return InputNone;
    switch (eventField<uint32_t>(event, 0)) {
      case sdlevent::Quit:
        return InputBack;
      case sdlevent::KeyDown:
        switch (eventField<int32_t>(event, sdlevent::symOffset)) {
          case SDLK_BACKSPACE:
          case SDLK_ESCAPE:
            return InputBack;
          case SDLK_RETURN:
          case SDLK_SPACE:
            return InputConfirm;
          default:
            return InputOther;
        }
      case sdlevent::JoyButtonDown: {
        auto button = eventField<uint8_t>(event, sdlevent::buttonOffset);
        // Outside stock-pad mode the controller event for the same press follows, for
        // a pad SDL knows; for one it does not, these numbers are all there is.
        if (stockPad_ && button == stockConfirm) return InputConfirm;
        if (stockPad_ && (button == stockBack || button == stockMenu)) return InputBack;
        noteUnmapped("joystick", button);
        return InputOther;
      }
      case sdlevent::JoyDeviceAdded:
        logf("display: pad plugged in: {}", openPad(eventField<int32_t>(event, sdlevent::whichOffset)));
        continue;
      case sdlevent::ControllerButtonDown: {
        auto button = eventField<uint8_t>(event, sdlevent::buttonOffset);
        if (button == SDL_CONTROLLER_BUTTON_A) return InputConfirm;
        if (button == SDL_CONTROLLER_BUTTON_B) return InputBack;
        noteUnmapped("controller", button);
        return InputOther;
      }
      default:
        continue;  // releases, axis motion, device and window events
    }
  }
}

void Display::Close() {
  if (texture_ == nullptr) return;
  sdl_.DestroyTexture(std::exchange(texture_, nullptr));
  // The renderer and the window end with the rest of SDL.
  sdl_.Quit();
  renderer_ = nullptr;
}

}  // namespace quorvane::ui
