// The display and its input against the real SDL2 (dummy video driver, events pushed
// with SDL_PushEvent, a virtual pad plugged in while the display is open), under Xvfb
// with the x11 driver, and against a stand-in library that records every call.
//
// The events are built with SDL's own headers, so the event types and field offsets
// the display reads are checked against SDL2 itself.
#include <SDL2/SDL.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "support/test_support.h"
#include "support/xvfb.h"
#include "ui/draw.h"
#include "ui/sdl.h"

namespace quorvane::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::ScopedEnv;
using testing::TempDir;
using testing::Xvfb;
using testing::findProgram;

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// Loading the library

TEST(SdlLoad, NoLibraryNamesTheLoaderErrorOfTheLastName) {
  const char* names[] = {"/nonexistent/libSDL2-2.0.so.0", "libquorvane-no-such-sdl.so"};
  auto sdl = load(names);
  ASSERT_FALSE(sdl.has_value());
  EXPECT_THAT(sdl.error().message(), StartsWith("loading SDL2: "));
  EXPECT_THAT(sdl.error().message(), HasSubstr("libquorvane-no-such-sdl.so: cannot open shared object file"));
  EXPECT_THAT(sdl.error().message(), ::testing::Not(HasSubstr("/nonexistent/")));
  ASSERT_TRUE(sdl.error().cause().has_value());
  EXPECT_EQ(sdl.error().message(), "loading SDL2: " + sdl.error().cause()->message());

  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  auto display = Display::Open(false, names);
  ASSERT_FALSE(display.has_value());
  EXPECT_EQ(display.error().message(), sdl.error().message());
}

TEST(SdlLoad, ALibraryMissingAFunctionIsRefusedByName) {
  const char* names[] = {QUORVANE_FAKE_SDL_INCOMPLETE};
  auto sdl = load(names);
  ASSERT_FALSE(sdl.has_value());
  EXPECT_EQ(sdl.error().message(), std::string("loading SDL2: ") + QUORVANE_FAKE_SDL_INCOMPLETE + " lacks SDL_DestroyTexture");

  auto display = Display::Open(false, names);
  ASSERT_FALSE(display.has_value());
  EXPECT_EQ(display.error().message(), sdl.error().message());
}

TEST(SdlLoad, TheFirstNameThatOpensWinsAndTheRestAreNotTried) {
  // The third library is loaded by no other test, so its absence shows it was not tried.
  const char* names[] = {"libquorvane-no-such-sdl.so", QUORVANE_FAKE_SDL, QUORVANE_FAKE_SDL_UNTRIED};
  auto sdl = load(names);
  ASSERT_TRUE(sdl.has_value()) << sdl.error().message();
  EXPECT_NE(dlopen(QUORVANE_FAKE_SDL, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen(QUORVANE_FAKE_SDL_UNTRIED, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the third name was opened";
}

TEST(SdlLoad, TheDefaultNamesFindDebiansSdl) {
  auto sdl = load(sdlLibraryNames);
  ASSERT_TRUE(sdl.has_value()) << sdl.error().message();
  // The bound function is SDL's own, not a namesake.
  EXPECT_EQ(reinterpret_cast<void*>(sdl->PollEvent), reinterpret_cast<void*>(&SDL_PollEvent));
}

// ---------------------------------------------------------------------------------
// Open, Show and Close against the stand-in, which records the calls

class FakeSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    lib = dlopen(QUORVANE_FAKE_SDL, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    configure = reinterpret_cast<decltype(configure)>(dlsym(lib, "fakeSdlConfigure"));
    calls = reinterpret_cast<decltype(calls)>(dlsym(lib, "fakeSdlCalls"));
    ASSERT_NE(configure, nullptr);
    ASSERT_NE(calls, nullptr);
    configure("", 640, 480, 0, 0);
  }

  ErrorOr<Display> open(bool stockPad = false) {
    const char* names[] = {QUORVANE_FAKE_SDL};
    return Display::Open(stockPad, names);
  }
  std::vector<std::string> log() const { return testing::splitLines(calls()); }

  void* lib = nullptr;
  void (*configure)(const char*, int, int, int, unsigned) = nullptr;
  const char* (*calls)() = nullptr;
};

TEST_F(FakeSdl, OpensOneWindowRendererAndTextureOfTheOutputSize) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  configure("", 1024, 600, 0, 0);
  auto d = open();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->Width(), 1024);
  EXPECT_EQ(d->Height(), 600);
  EXPECT_THAT(log(), ElementsAre("SDL_SetHint SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS 1", "SDL_Init 0x2220",
                                 "SDL_CreateWindow Quorvane 0x2fff0000 0x2fff0000 0 0 0x1005",
                                 "SDL_CreateRenderer -1 0x2",
                                 "SDL_ShowCursor 0",
                                 "SDL_GetRendererOutputSize",
                                 "SDL_CreateTexture 0x16762004 1 1024 600",
                                 "SDL_NumJoysticks"));
}

TEST_F(FakeSdl, WindowSizeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string window;  // the CreateWindow call, or "" when Open must fail first
  };
  const Case cases[] = {
      {std::nullopt, "SDL_CreateWindow Quorvane 0x2fff0000 0x2fff0000 0 0 0x1005"},
      {"", "SDL_CreateWindow Quorvane 0x2fff0000 0x2fff0000 0 0 0x1005"},
      {"800x480", "SDL_CreateWindow Quorvane 0x2fff0000 0x2fff0000 800 480 0x4"},
      {"1x1", "SDL_CreateWindow Quorvane 0x2fff0000 0x2fff0000 1 1 0x4"},
      {"abc", ""},
      {"800", ""},
      {"800x", ""},
      {"x480", ""},
      {"0x480", ""},
      {"-800x480", ""},
      {"800x480x3", ""},
      {"800x480 ", ""},
      {"2147483648x480", ""},
      {"800x99999999999999999999", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv window("QUORVANE_WINDOW", c.value);
    configure("", 640, 480, 0, 0);
    auto d = open();
    if (c.window.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_THAT(d.error().message(), StartsWith("QUORVANE_WINDOW \"" + *c.value + "\" is not a window size"));
      EXPECT_THAT(log(), ElementsAre()) << "SDL was started for a size that does not parse";
    } else {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(log().at(2), c.window);
    }
  }
}

TEST_F(FakeSdl, EachFailingStepIsNamedWithSdlsText) {
  struct Case {
    const char* failing;
    const char* message;
  };
  const Case cases[] = {
      {"init", "SDL_Init: init refused"},
      {"window", "SDL_CreateWindow: no window for you"},
      {"accelerated software", "SDL_CreateRenderer: no software renderer"},
      {"texture", "SDL_CreateTexture: texture too large"},
  };
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    configure(c.failing, 640, 480, 0, 0);
    auto d = open();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.message);
    // What had started stays started; nothing is shut down twice later.
    EXPECT_THAT(log(), ::testing::Not(::testing::Contains("SDL_Quit")));
  }
}

// A log file for the duration of a test, read back as lines.
class CapturedLog {
 public:
  CapturedLog() {
    auto fd = openFile(dir / "log", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd) attachLogFile(std::move(*fd));
  }
  ~CapturedLog() { attachLogFile(UniqueFd()); }
  // The messages, without their date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& line : testing::splitLines(testing::readTestFile(dir / "log"))) {
      out.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return out;
  }

 private:
  TempDir dir;
};

// What a report from a device needs: SDL's version, the video driver, the renderer and
// each pad with how it was opened, in one line when the display opens.
TEST_F(FakeSdl, TheOpeningIsDescribedInTheLog) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  for (bool stockPad : {false, true}) {
    CapturedLog captured;
    configure("", 640, 480, 2, 0b01);
    auto d = open(stockPad);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_THAT(captured.messages(),
                ElementsAre(std::string("display: SDL 2.0.12, video driver \"fakevideo\", renderer \"fakerender\" 640x480, "
                                        "2 pads: \"Fake pad 0\" as ") +
                            (stockPad ? "joystick" : "game controller") + ", \"Fake pad 1\" as joystick"));
  }
  for (int pads : {0, 1}) {
    CapturedLog captured;
    configure("", 640, 480, pads, 0);
    auto d = open(true);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_THAT(captured.messages(), ElementsAre(::testing::EndsWith(pads == 0 ? " 0 pads" : " 1 pad: \"Fake pad 0\" as joystick")));
  }
}

TEST_F(FakeSdl, TheSoftwareRendererStandsInForARefusedAcceleratedOne) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  configure("accelerated", 640, 480, 0, 0);
  auto d = open();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto recorded = log();
  EXPECT_THAT(std::vector<std::string>(recorded.begin() + 3, recorded.begin() + 5),
              ElementsAre("SDL_CreateRenderer -1 0x2", "SDL_CreateRenderer -1 0x1"));
}

TEST_F(FakeSdl, PadsOpenAsControllersOnlyOutsideStockPadMode) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  for (bool stockPad : {false, true}) {
    SCOPED_TRACE(stockPad ? "stock pad" : "game controllers");
    configure("", 640, 480, 3, 0b101);  // pads 0 and 2 have controller mappings
    auto d = open(stockPad);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto recorded = log();
    std::vector<std::string> pads(recorded.begin() + 7, recorded.end());
    if (stockPad) {
      EXPECT_THAT(pads, ElementsAre("SDL_NumJoysticks", "SDL_JoystickOpen 0", "SDL_NumJoysticks", "SDL_JoystickOpen 1",
                                    "SDL_NumJoysticks", "SDL_JoystickOpen 2", "SDL_NumJoysticks"));
    } else {
      EXPECT_THAT(pads, ElementsAre("SDL_NumJoysticks", "SDL_GameControllerOpen 0", "SDL_NumJoysticks",
                                    "SDL_JoystickOpen 1", "SDL_NumJoysticks", "SDL_GameControllerOpen 2",
                                    "SDL_NumJoysticks"));
    }
  }
}

TEST_F(FakeSdl, ShowUploadsTheWholeImageAndCloseShutsDownOnce) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  configure("", 4, 3, 0, 0);
  auto d = open();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  Canvas c = NewCanvas(4, 3);
  c.Rect(0, 0, 1, 1, Amber);
  configure("", 4, 3, 0, 0);  // clears the log
  d->Show(c);
  d->Show(NewCanvas(5, 3));  // not the display's size: not shown
  d->Close();
  d->Close();
  EXPECT_EQ(d->Poll(), InputNone);
  d->Show(c);
  EXPECT_THAT(log(), ElementsAre("SDL_UpdateTexture whole pitch 16 first 251,191,36,255", "SDL_RenderClear",
                                 "SDL_RenderCopy whole whole", "SDL_RenderPresent", "SDL_DestroyTexture", "SDL_Quit"));
}

TEST_F(FakeSdl, AMovedDisplayClosesOnce) {
  ScopedEnv window("QUORVANE_WINDOW", std::nullopt);
  {
    auto d = open();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    Display moved = std::move(*d);
    configure("", 640, 480, 0, 0);
  }
  EXPECT_THAT(log(), ElementsAre("SDL_DestroyTexture", "SDL_Quit"));
}

// ---------------------------------------------------------------------------------
// Input against the real SDL2 with the dummy video driver

// SDL's own functions for the test's side: pushing events and working a virtual pad.
SDL_Event keyDown(SDL_Keycode sym, Uint8 repeat = 0) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.repeat = repeat;
  e.key.keysym.sym = sym;
  return e;
}
SDL_Event keyUp(SDL_Keycode sym) {
  SDL_Event e = keyDown(sym);
  e.type = SDL_KEYUP;
  e.key.state = SDL_RELEASED;
  return e;
}
SDL_Event joyButton(Uint8 button) {
  SDL_Event e{};
  e.type = SDL_JOYBUTTONDOWN;
  e.jbutton.button = button;
  e.jbutton.state = SDL_PRESSED;
  return e;
}
SDL_Event controllerButton(Uint8 button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = button;
  e.cbutton.state = SDL_PRESSED;
  return e;
}
SDL_Event controllerAxis(Uint8 axis, Sint16 value) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERAXISMOTION;
  e.caxis.axis = axis;
  e.caxis.value = value;
  return e;
}
SDL_Event ofType(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}
SDL_Event deviceAdded(Sint32 index) {
  SDL_Event e{};
  e.type = SDL_JOYDEVICEADDED;
  e.jdevice.which = index;
  return e;
}
SDL_Event mouseMotion() {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.x = 3;
  return e;
}

// Every input Poll reports until it reports none.
std::vector<Input> drain(Display& d) {
  std::vector<Input> got;
  for (Input in = d.Poll(); in != InputNone; in = d.Poll()) {
    got.push_back(in);
    if (got.size() > 100) break;
  }
  return got;
}

class RealSdl : public ::testing::Test {
 protected:
  RealSdl()
      : driver_("SDL_VIDEODRIVER", "dummy"),
        window_("QUORVANE_WINDOW", "640x480"),
        // The dummy driver's window never has the input focus, as a handheld's video
        // driver may never give it, and SDL drops pad presses without it unless told
        // otherwise: the display itself must tell it.
        background_("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", std::nullopt) {}

  Display open(bool stockPad) {
    auto d = Display::Open(stockPad);
    if (!d.has_value()) {
      ADD_FAILURE() << d.error().message();
      std::abort();
    }
    return std::move(*d);
  }

  ScopedEnv driver_, window_, background_;
};

TEST_F(RealSdl, OpensWithTheSoftwareRendererWhenNoAcceleratedOneExists) {
  auto d = open(false);
  EXPECT_EQ(d.Width(), 640);
  EXPECT_EQ(d.Height(), 480);
  SDL_Renderer* renderer = SDL_GetRenderer(SDL_GetWindowFromID(1));
  ASSERT_NE(renderer, nullptr);
  SDL_RendererInfo info{};
  ASSERT_EQ(SDL_GetRendererInfo(renderer, &info), 0);
  EXPECT_NE(info.flags & SDL_RENDERER_SOFTWARE, 0u) << info.name;
  EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
  d.Show(NewCanvas(640, 480));
  d.Close();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

TEST_F(RealSdl, AWindowSizeOfOnePixelGivesACanvasThatDrawsNothing) {
  ScopedEnv window("QUORVANE_WINDOW", "1x1");
  auto d = open(false);
  ASSERT_EQ(d.Width(), 1);
  ASSERT_EQ(d.Height(), 1);
  Canvas c = NewCanvas(d.Width(), d.Height());
  EXPECT_EQ(c.unit(), 0.0);
  c.Text(0, 0, "Quorvane", Style::Bold, Bright, 18);
  EXPECT_EQ(c.At(0, 0), Base);
  d.Show(c);
}

struct EventCase {
  const char* name;
  bool stockPad;
  std::vector<SDL_Event> events;
  std::vector<Input> inputs;
};

TEST_F(RealSdl, EventsMapToInputs) {
  const EventCase cases[] = {
      {"return and space confirm", false, {keyDown(SDLK_RETURN), keyDown(SDLK_SPACE)}, {InputConfirm, InputConfirm}},
      {"escape and backspace go back", false, {keyDown(SDLK_ESCAPE), keyDown(SDLK_BACKSPACE)}, {InputBack, InputBack}},
      {"other keys", false, {keyDown(SDLK_a), keyDown(SDLK_UP), keyDown(SDLK_F1)}, {InputOther, InputOther, InputOther}},
      {"an auto-repeated key is a press", false, {keyDown(SDLK_RETURN, 1)}, {InputConfirm}},
      {"closing the window goes back", false, {ofType(SDL_QUIT)}, {InputBack}},
      {"stock pad buttons 0, 1, 8, 2", true, {joyButton(0), joyButton(1), joyButton(8), joyButton(2)},
       {InputConfirm, InputBack, InputBack, InputOther}},
      {"raw buttons outside stock-pad mode", false, {joyButton(0), joyButton(1), joyButton(8), joyButton(2)},
       {InputOther, InputOther, InputOther, InputOther}},
      {"controller A, B and X", false,
       {controllerButton(SDL_CONTROLLER_BUTTON_A), controllerButton(SDL_CONTROLLER_BUTTON_B),
        controllerButton(SDL_CONTROLLER_BUTTON_X)},
       {InputConfirm, InputBack, InputOther}},
      // Axis motion is event 0x650: the left stick along x is axis 0 at the offset
      // where a button event keeps its button, so reading it as a press would confirm.
      {"controller axis motion is no press", false,
       {controllerAxis(SDL_CONTROLLER_AXIS_LEFTX, 20000), controllerAxis(SDL_CONTROLLER_AXIS_LEFTY, -20000)}, {}},
      {"releases and motion are read past", false,
       {keyUp(SDLK_RETURN), mouseMotion(), ofType(SDL_JOYBUTTONUP), ofType(SDL_CONTROLLERBUTTONUP),
        controllerAxis(SDL_CONTROLLER_AXIS_LEFTX, 1), ofType(SDL_JOYAXISMOTION), keyDown(SDLK_ESCAPE)},
       {InputBack}},
      {"only releases and motion", false, {keyUp(SDLK_RETURN), mouseMotion(), ofType(SDL_JOYBUTTONUP)}, {}},
      {"a raw press beside the controller's press", false,
       {joyButton(0), controllerButton(SDL_CONTROLLER_BUTTON_A)}, {InputOther, InputConfirm}},
      {"a device added with an index no pad has", false, {deviceAdded(57), keyDown(SDLK_RETURN)}, {InputConfirm}},
      {"a device added with a negative index", true, {deviceAdded(-1), joyButton(0)}, {InputConfirm}},
  };
  for (bool stockPad : {false, true}) {
    auto d = open(stockPad);
    drain(d);  // window events of the opening
    for (const EventCase& c : cases) {
      if (c.stockPad != stockPad) continue;
      SCOPED_TRACE(c.name);
      for (SDL_Event e : c.events) ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
      EXPECT_EQ(drain(d), c.inputs);
    }
    d.Close();
  }
}

TEST_F(RealSdl, EachPollEndsAtTheFirstInputAndLeavesTheRestQueued) {
  auto d = open(false);
  drain(d);
  SDL_Event first = keyDown(SDLK_RETURN), second = keyDown(SDLK_ESCAPE);
  SDL_PushEvent(&first);
  SDL_PushEvent(&second);
  EXPECT_EQ(d.Poll(), InputConfirm);
  EXPECT_EQ(SDL_PeepEvents(nullptr, 8, SDL_PEEKEVENT, SDL_KEYDOWN, SDL_KEYDOWN), 1);
  EXPECT_EQ(d.Poll(), InputBack);
  EXPECT_EQ(d.Poll(), InputNone);
}

// A virtual pad that SDL maps as a game controller, plugged in while the display is
// open: its device-added event opens it, and its presses arrive from then on.
class VirtualPad : public RealSdl {
 protected:
  // Plugs the pad in; its index among the pads.
  int plugIn() {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    id = SDL_JoystickGetDeviceInstanceID(index);
    return index;
  }
  // The pad as SDL has it open; null while nobody opened it.
  SDL_Joystick* opened() const { return SDL_JoystickFromInstanceID(id); }

  // Presses and releases a button; the inputs that the press and the release gave.
  std::vector<Input> press(Display& d, int button) {
    SDL_Joystick* pad = opened();
    if (pad == nullptr) return {};
    SDL_JoystickSetVirtualButton(pad, button, SDL_PRESSED);
    auto got = drain(d);
    SDL_JoystickSetVirtualButton(pad, button, SDL_RELEASED);
    auto more = drain(d);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }
  std::vector<Input> moveStick(Display& d) {
    SDL_Joystick* pad = opened();
    if (pad == nullptr) return {};
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 30000);
    auto got = drain(d);
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, 0);
    auto more = drain(d);
    got.insert(got.end(), more.begin(), more.end());
    return got;
  }

  SDL_JoystickID id = -1;
};

TEST_F(VirtualPad, AsAGameControllerItsButtonsConfirmAndGoBackAndItsStickDoesNothing) {
  auto d = open(false);
  drain(d);
  int index = plugIn();
  ASSERT_TRUE(SDL_IsGameController(index));
  EXPECT_EQ(opened(), nullptr);
  EXPECT_THAT(drain(d), ElementsAre());
  ASSERT_NE(opened(), nullptr) << "the device-added event did not open the pad";
  EXPECT_NE(SDL_GameControllerFromInstanceID(id), nullptr) << "not opened as a game controller";
  // Each press comes as a controller event and a raw joystick event; the raw one is
  // another input, whichever order SDL queues them in.
  EXPECT_THAT(press(d, SDL_CONTROLLER_BUTTON_A), UnorderedElementsAre(InputConfirm, InputOther));
  EXPECT_THAT(press(d, SDL_CONTROLLER_BUTTON_B), UnorderedElementsAre(InputBack, InputOther));
  EXPECT_THAT(press(d, SDL_CONTROLLER_BUTTON_START), UnorderedElementsAre(InputOther, InputOther));
  EXPECT_THAT(moveStick(d), ElementsAre());
  d.Close();
}

TEST_F(VirtualPad, InStockPadModeItIsARawJoystickWithTheFirmwaresNumbers) {
  auto d = open(true);
  drain(d);
  plugIn();
  EXPECT_THAT(drain(d), ElementsAre());
  ASSERT_NE(opened(), nullptr) << "the device-added event did not open the pad";
  EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr) << "opened as a game controller";
  EXPECT_THAT(press(d, 0), ElementsAre(InputConfirm));
  EXPECT_THAT(press(d, 1), ElementsAre(InputBack));
  EXPECT_THAT(press(d, 8), ElementsAre(InputBack));
  EXPECT_THAT(press(d, 2), ElementsAre(InputOther));
  EXPECT_THAT(moveStick(d), ElementsAre());
  d.Close();
}

// Presses that map to nothing are logged, once for each button and only the first few,
// so that a device whose pad numbers its buttons otherwise can be understood from its
// log without flooding it.
TEST_F(VirtualPad, TheFirstUnmappedButtonsAreLoggedOnceEach) {
  CapturedLog captured;
  auto d = open(true);
  drain(d);
  plugIn();
  drain(d);
  ASSERT_NE(opened(), nullptr);
  for (int button : {0, 2, 2, 3, 1, 4, 5, 6, 7, 9, 10, 11, 12}) press(d, button);
  std::vector<std::string> unmapped;
  for (const std::string& m : captured.messages()) {
    if (m.find("does nothing here") != std::string::npos) unmapped.push_back(m);
  }
  EXPECT_THAT(unmapped, ElementsAre("display: joystick button 2 does nothing here", "display: joystick button 3 does nothing here",
                                    "display: joystick button 4 does nothing here", "display: joystick button 5 does nothing here",
                                    "display: joystick button 6 does nothing here", "display: joystick button 7 does nothing here",
                                    "display: joystick button 9 does nothing here",
                                    "display: joystick button 10 does nothing here"));
  EXPECT_THAT(captured.messages(), ::testing::Contains(::testing::StartsWith("display: pad plugged in: ")));
  d.Close();
}

TEST_F(VirtualPad, APadPresentAtOpenIsOpened) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
  plugIn();
  auto d = open(true);
  EXPECT_NE(opened(), nullptr);
  drain(d);
  EXPECT_THAT(press(d, 0), ElementsAre(InputConfirm));
  d.Close();
  SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
}

TEST(SdlDisplay, ADisplayThatCannotOpenIsAnErrorFromSdlInit) {
  ScopedEnv driver("SDL_VIDEODRIVER", "x11");
  ScopedEnv display("DISPLAY", ":quorvane-no-such-display");
  auto d = Display::Open(false);
  ASSERT_FALSE(d.has_value());
  EXPECT_THAT(d.error().message(), StartsWith("SDL_Init: "));
  EXPECT_GT(d.error().message().size(), std::string("SDL_Init: ").size());
}

// ---------------------------------------------------------------------------------
// Under Xvfb with the x11 driver: the frame on the X server's screen, and keys

// The pixels of Xvfb's screen file as R, G, B per pixel, row by row; none while the
// file cannot be read whole.
std::optional<std::vector<uint8_t>> readScreen(const std::string& path, int width, int height) {
  std::string xwd;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) xwd.append(buf, static_cast<std::size_t>(n));
  }
  if (xwd.size() < 100) return std::nullopt;
  // The XWD header: 25 big-endian 32-bit fields.
  auto field = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + 4 * i;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  uint32_t headerSize = field(0), w = field(4), h = field(5), byteOrder = field(7), bitsPerPixel = field(11),
           bytesPerLine = field(12), masks[3] = {field(14), field(15), field(16)}, ncolors = field(19);
  if (w != static_cast<uint32_t>(width) || h != static_cast<uint32_t>(height) || bitsPerPixel != 32) return std::nullopt;
  std::size_t start = headerSize + std::size_t{ncolors} * 12;
  if (xwd.size() < start + std::size_t{bytesPerLine} * h) return std::nullopt;
  std::vector<uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(xwd.data()) + start + y * bytesPerLine + 4 * x;
      uint32_t pixel = byteOrder == 0 ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                      : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
      for (uint32_t mask : masks) rgb.push_back(static_cast<uint8_t>((pixel & mask) >> std::countr_zero(mask)));
    }
  }
  return rgb;
}

// Keeps every library loaded so far loaded until the process exits. SDL unloads the GL
// driver it loaded for the x11 renderer when it shuts down; the leak checker can then
// neither name nor suppress the allocations that driver still referred to. Pinned, the
// driver keeps them reachable, as in any process that exits with it loaded.
void pinLoadedLibraries() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        if (info->dlpi_name != nullptr && *info->dlpi_name != '\0') {
          dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return 0;
      },
      nullptr);
}

TEST(SdlUnderXvfb, TheFrameArrivesPixelForPixelAndKeysArriveAsInputs) {
  std::string xvfb = findProgram("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  constexpr int width = 640, height = 480;
  TempDir fbDir;
  Xvfb server(xvfb, fbDir.path(), width, height);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  ScopedEnv display("DISPLAY", server.display());
  ScopedEnv driver("SDL_VIDEODRIVER", "x11");
  // A window of the screen's size, centred: the whole screen. (Full screen at the
  // desktop's resolution needs a window manager to size the window; Xvfb has none.)
  ScopedEnv window("QUORVANE_WINDOW", std::to_string(width) + "x" + std::to_string(height));

  auto d = Display::Open(false);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_EQ(d->Width(), width);
  ASSERT_EQ(d->Height(), height);

  // Every pixel differs from its neighbours and red differs from blue almost
  // everywhere, so a swapped channel or a shifted row cannot pass.
  Canvas c = NewCanvas(width, height);
  std::vector<uint8_t> expected;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Color col{static_cast<uint8_t>(x * 3), static_cast<uint8_t>(y * 5), static_cast<uint8_t>(x + 2 * y + 40), 255};
      c.Rect(x, y, x + 1, y + 1, col);
      expected.insert(expected.end(), {col.R, col.G, col.B});
    }
  }
  // The window maps in its own time and a frame shown before that is lost, so keep
  // showing it, as the app's frame loop would, until the screen holds it.
  std::optional<std::vector<uint8_t>> screen;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    d->Show(c);
    d->Poll();
    screen = readScreen(fbDir / "Xvfb_screen0", width, height);
    if (screen && *screen == expected) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(screen.has_value()) << "the screen file could not be read";
  ASSERT_EQ(screen->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); i += 3) {
    if (std::memcmp(&(*screen)[i], &expected[i], 3) != 0) {
      std::size_t px = i / 3;
      FAIL() << "pixel (" << px % width << ", " << px / width << ") is " << int((*screen)[i]) << ","
             << int((*screen)[i + 1]) << "," << int((*screen)[i + 2]) << ", drew " << int(expected[i]) << ","
             << int(expected[i + 1]) << "," << int(expected[i + 2]);
    }
  }

  pinLoadedLibraries();

  std::string xdotool = findProgram("xdotool");
  ASSERT_FALSE(xdotool.empty()) << "xdotool is missing; scripts/setup.sh installs it with Xvfb";
  for (auto [key, input] : {std::pair{"Return", InputConfirm}, std::pair{"Escape", InputBack}, std::pair{"q", InputOther}}) {
    SCOPED_TRACE(key);
    auto sent = testing::runProcess({xdotool, "key", key});
    ASSERT_EQ(sent.exitStatus, 0) << sent.err;
    Input got = InputNone;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (got == InputNone && std::chrono::steady_clock::now() < until) {
      got = d->Poll();
      if (got == InputNone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(got, input);
  }
  d->Close();
}

// ---------------------------------------------------------------------------------
// Linking: SDL is never a library the executables need

TEST(SdlLink, NoExecutableNeedsSdl) {
  std::string readelf = findProgram("readelf");
  ASSERT_FALSE(readelf.empty()) << "readelf (binutils) is missing";
  for (const char* exe : {QUORVANE_EXE, QUORVANE_SCREENS_EXE}) {
    SCOPED_TRACE(exe);
    auto dynamic = testing::runProcess({readelf, "--dynamic", "--wide", exe});
    ASSERT_EQ(dynamic.exitStatus, 0) << dynamic.err;
    std::vector<std::string> needed;
    for (const std::string& line : testing::splitLines(dynamic.out)) {
      if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
    }
    ASSERT_THAT(needed, ::testing::Contains(HasSubstr("libc.so"))) << dynamic.out;
    for (const std::string& line : needed) EXPECT_THAT(line, ::testing::Not(HasSubstr("SDL"))) << line;
  }
}

}  // namespace
}  // namespace quorvane::ui
