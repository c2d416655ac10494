// A stand-in for SDL2 with the 19 functions the display binds (and the four it binds
// when present, to describe the device in the log): it records every call
// and fails the steps a test names, so that tests can see exactly what the display
// asks of SDL where the real library would hide it (window flags, renderer fallback,
// error texts, which pads are opened how, how often SDL is shut down).
//
// Built twice: complete, and without SDL_DestroyTexture (QUORVANE_FAKE_SDL_INCOMPLETE)
// to stand for a library that lacks a function.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

struct Config {
  std::set<std::string> failing;  // "init", "window", "accelerated", "software", "texture"
  int outputWidth = 640;
  int outputHeight = 480;
  int joysticks = 0;
  unsigned controllers = 0;  // bit i: pad i has a game-controller mapping
};

Config config;
std::string calls;
std::string error;
int token;  // handles are addresses of this

void record(const std::string& call) { calls += call + "\n"; }

bool fails(const char* step, const char* message) {
  if (config.failing.count(step) == 0) return false;
  error = message;
  return true;
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

}  // namespace

extern "C" {

// Test controls. failing: steps separated by spaces.
void fakeSdlConfigure(const char* failing, int outputWidth, int outputHeight, int joysticks, unsigned controllers) {
  config = Config{};
  std::string f = failing;
  for (std::size_t i = 0; i < f.size();) {
    std::size_t end = f.find(' ', i);
    if (end == std::string::npos) end = f.size();
    if (end > i) config.failing.insert(f.substr(i, end - i));
    i = end + 1;
  }
  config.outputWidth = outputWidth;
  config.outputHeight = outputHeight;
  config.joysticks = joysticks;
  config.controllers = controllers;
  calls.clear();
  error.clear();
}
const char* fakeSdlCalls() { return calls.c_str(); }

int SDL_Init(uint32_t flags) {
  record("SDL_Init " + hex(flags));
  return fails("init", "init refused") ? -1 : 0;
}
void SDL_Quit() { record("SDL_Quit"); }
const char* SDL_GetError() { return error.c_str(); }
void* SDL_CreateWindow(const char* title, int x, int y, int w, int h, uint32_t flags) {
  record("SDL_CreateWindow " + std::string(title) + " " + hex(static_cast<uint32_t>(x)) + " " +
         hex(static_cast<uint32_t>(y)) + " " + std::to_string(w) + " " + std::to_string(h) + " " + hex(flags));
  return fails("window", "no window for you") ? nullptr : &token;
}
void* SDL_CreateRenderer(void*, int index, uint32_t flags) {
  record("SDL_CreateRenderer " + std::to_string(index) + " " + hex(flags));
  if (flags == 0x2 && fails("accelerated", "no accelerated renderer")) return nullptr;
  if (flags == 0x1 && fails("software", "no software renderer")) return nullptr;
  return &token;
}
int SDL_GetRendererOutputSize(void*, int* w, int* h) {
  record("SDL_GetRendererOutputSize");
  *w = config.outputWidth;
  *h = config.outputHeight;
  return 0;
}
void* SDL_CreateTexture(void*, uint32_t format, int access, int w, int h) {
  record("SDL_CreateTexture " + hex(format) + " " + std::to_string(access) + " " + std::to_string(w) + " " +
         std::to_string(h));
  return fails("texture", "texture too large") ? nullptr : &token;
}
int SDL_UpdateTexture(void*, const void* rect, const void* pixels, int pitch) {
  uint8_t first[4] = {};
  if (pixels != nullptr) std::memcpy(first, pixels, 4);
  record("SDL_UpdateTexture " + std::string(rect == nullptr ? "whole" : "part") + " pitch " + std::to_string(pitch) +
         " first " + std::to_string(first[0]) + "," + std::to_string(first[1]) + "," + std::to_string(first[2]) + "," +
         std::to_string(first[3]));
  return 0;
}
int SDL_RenderClear(void*) {
  record("SDL_RenderClear");
  return 0;
}
int SDL_RenderCopy(void*, void*, const void* src, const void* dst) {
  record(std::string("SDL_RenderCopy ") + (src == nullptr ? "whole" : "part") + " " + (dst == nullptr ? "whole" : "part"));
  return 0;
}
void SDL_RenderPresent(void*) { record("SDL_RenderPresent"); }
int SDL_PollEvent(void*) { return 0; }
int SDL_ShowCursor(int toggle) {
  record("SDL_ShowCursor " + std::to_string(toggle));
  return 0;
}
int SDL_NumJoysticks() {
  record("SDL_NumJoysticks");
  return config.joysticks;
}
void* SDL_JoystickOpen(int index) {
  record("SDL_JoystickOpen " + std::to_string(index));
  return &token;
}
int SDL_IsGameController(int index) {
  return index >= 0 && index < 32 && (config.controllers >> index & 1) != 0 ? 1 : 0;
}
void* SDL_GameControllerOpen(int index) {
  record("SDL_GameControllerOpen " + std::to_string(index));
  return &token;
}
#ifndef QUORVANE_FAKE_SDL_INCOMPLETE
void SDL_DestroyTexture(void*) { record("SDL_DestroyTexture"); }
#endif
int SDL_SetHint(const char* name, const char* value) {
  record("SDL_SetHint " + std::string(name) + " " + value);
  return 1;
}
const char* SDL_GetCurrentVideoDriver() { return "fakevideo"; }
void SDL_GetVersion(uint8_t version[3]) {
  version[0] = 2, version[1] = 0, version[2] = 12;
}
struct FakeRendererInfo {
  const char* name;
  uint32_t flags;
};
int SDL_GetRendererInfo(void*, FakeRendererInfo* info) {
  info->name = "fakerender";
  info->flags = 0x2;
  return 0;
}
const char* SDL_JoystickNameForIndex(int index) {
  static std::string name;
  name = "Fake pad " + std::to_string(index);
  return name.c_str();
}

}  // extern "C"
