// Pads: two ports filled from the keyboard and SDL game controllers through
// the keyboard and controller binding tables.

#include "Vantoria/VantrPad.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

#include "Vantoria/Vantoria.h"

// One SDL scancode per slot, in the slot order of kSlotBits; 0 leaves a slot unbound.
uint32_t Vantr_KeyboardMapping[VANTR_KEY_BINDINGS];
// The first 16 entries share the keyboard's slots, and entries 16 to 19 feed the sticks. Codes are
// in the form readCode takes.
uint32_t Vantr_ControllerMapping[VANTR_CONTROLLER_BINDINGS];
// Also serves as the mark that the pads are initialised: null makes Vantr_Pad_ReadKeyboard report
// nothing pressed.
const uint8_t* Vantr_KeyboardState = nullptr;
// Bit 0 gives the keyboard to the first port and bit 1 to the second; 3 would feed both.
int32_t Vantr_KeyboardPortMask = 1;

namespace {

struct PadPort {
    // The SDL device index this port waits for, or -1 to accept whichever comes first.
    int32_t preferredDevice = -1;
    SDL_GameController* controller = nullptr;
    // Supplied by the caller and written on each update, so it must outlive its registration here.
    Vantr_PadBuffer* buffer = nullptr;
    // Set while Select+Start is held, so one hold toggles the mode once.
    uint8_t analogLatch = 0;
};

PadPort g_ports[2];
int32_t g_padUpdates = 0;
// Counts only go up. A press is noticed by a difference from the copy below, so the counts never
// need resetting between updates.
uint32_t g_keyPresses[SDL_NUM_SCANCODES] = {};
// The counts the last pad update saw.
uint32_t g_padKeyPressesSeen[SDL_NUM_SCANCODES] = {};

constexpr uint8_t kDigitalPad = 0x41;
constexpr uint8_t kAnalogPad = 0x73;
constexpr uint8_t kNoPad = 0xFF;

// Pad bit of each binding slot (Square, Circle, Triangle, Cross, L1, L2, L3,
// R1, R2, R3, Start, Select, Left, Right, Up, Down).
constexpr uint16_t kSlotBits[16] = {
    0x8000, 0x2000, 0x1000, 0x4000, 0x0400, 0x0100, 0x0002, 0x0800,
    0x0200, 0x0004, 0x0008, 0x0001, 0x0080, 0x0020, 0x0010, 0x0040,
};
constexpr uint16_t kSelectBit = 0x0001;
// Marks a code as an axis rather than a button: 0x4002 is axis 2, and 0xC002 is the same axis
// inverted.
constexpr uint32_t kAxisCode = 0x4000;
constexpr uint32_t kInvertedAxis = 0x8000;
// Read as unsigned, -1 has the axis bit set and an axis number far out of range, so readCode
// returns 0 for it.
constexpr int32_t kNoBinding = -1;
constexpr uint16_t kStartBit = 0x0008;

// The low byte goes first, and a cleared bit means pressed; 0xFFFF is a pad with nothing held.
void writeButtons(Vantr_PadBuffer* buffer, uint16_t buttons) {
    buffer->buttons[0] = static_cast<uint8_t>(buttons & 0xFF);
    buffer->buttons[1] = static_cast<uint8_t>(buttons >> 8);
}

uint16_t readButtons(const Vantr_PadBuffer* buffer) {
    return static_cast<uint16_t>(buffer->buttons[0] | (buffer->buttons[1] << 8));
}

void setSticks(Vantr_PadBuffer* buffer, uint8_t value) {
    buffer->rightX = buffer->rightY = buffer->leftX = buffer->leftY = value;
}

// One controller code: an axis value or 0/32,767 for a button.
int32_t readCode(SDL_GameController* controller, uint32_t code) {
    if ((code & kAxisCode) != 0) {
        const uint32_t axis = code & ~(kAxisCode | kInvertedAxis);
        if (axis >= SDL_CONTROLLER_AXIS_MAX) return 0; // also the unbound code
        // Inversion leaves values within 500 of the centre as they are: 300 stays 300, while 600
        // becomes -600. A full -32,768 is held to 32,767 to stay in the axis range.
        int32_t value = SDL_GameControllerGetAxis(controller, static_cast<SDL_GameControllerAxis>(axis));
        // Negated in 32 bits: -32,768 would come back as itself in 16.
        if ((code & kInvertedAxis) != 0 && (value > 500 || value < -500)) value = std::min(-value, 32767);
        return value;
    }
    if (code >= SDL_CONTROLLER_BUTTON_MAX) return 0;
    // Scaling 0 or 1 to the axis range lets buttons and triggers share one threshold.
    return SDL_GameControllerGetButton(controller, static_cast<SDL_GameControllerButton>(code)) * 32767;
}

// Maps the axis range to a byte centred on 128: -32,768 gives 0, 0 gives 128 and 32,767 gives 255.
uint8_t stickByte(int32_t value) { return static_cast<uint8_t>(value / 256 + 128); }

bool equalsIgnoringCase(const char* a, const char* b) { return SDL_strcasecmp(a, b) == 0; }

// Active-low word of the bound keys pressed since the last pad update, even
// when they were released again before it.
uint16_t takeKeyPresses() {
    uint16_t buttons = 0xFFFF;
    for (int slot = 0; slot < VANTR_KEY_BINDINGS; ++slot) {
        const uint32_t scancode = Vantr_KeyboardMapping[slot];
        if (scancode != 0 && scancode < SDL_NUM_SCANCODES && g_keyPresses[scancode] != g_padKeyPressesSeen[scancode]) {
            buttons &= static_cast<uint16_t>(~kSlotBits[slot]);
        }
    }
    // Unbound keys are marked as seen too, so a key bound later doesn't bring up an old press.
    std::memcpy(g_padKeyPressesSeen, g_keyPresses, sizeof g_keyPresses);
    return buttons;
}

} // namespace

void Vantr_Pad_SetDefaultBindings() {
    // Square, Circle, Triangle, Cross, L1, L2, L3, R1, R2, R3, Start, Select,
    // Left, Right, Up, Down; the controller adds left X, left Y, right X, right Y.
    static const uint32_t keys[VANTR_KEY_BINDINGS] = {
        SDL_SCANCODE_X,      SDL_SCANCODE_V,      SDL_SCANCODE_Z,         SDL_SCANCODE_C,
        SDL_SCANCODE_LSHIFT, SDL_SCANCODE_LCTRL,  SDL_SCANCODE_LEFTBRACKET, SDL_SCANCODE_RSHIFT,
        SDL_SCANCODE_RCTRL,  SDL_SCANCODE_RIGHTBRACKET, SDL_SCANCODE_RETURN, SDL_SCANCODE_SPACE,
        SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,  SDL_SCANCODE_UP,        SDL_SCANCODE_DOWN,
    };
    // The triggers are bound as axes, so L2 and R2 count as pressed from about half travel.
    static const uint32_t pads[VANTR_CONTROLLER_BINDINGS] = {
        SDL_CONTROLLER_BUTTON_X,
        SDL_CONTROLLER_BUTTON_B,
        SDL_CONTROLLER_BUTTON_Y,
        SDL_CONTROLLER_BUTTON_A,
        SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
        kAxisCode | SDL_CONTROLLER_AXIS_TRIGGERLEFT,
        SDL_CONTROLLER_BUTTON_LEFTSTICK,
        SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
        kAxisCode | SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
        SDL_CONTROLLER_BUTTON_RIGHTSTICK,
        SDL_CONTROLLER_BUTTON_START,
        SDL_CONTROLLER_BUTTON_BACK,
        SDL_CONTROLLER_BUTTON_DPAD_LEFT,
        SDL_CONTROLLER_BUTTON_DPAD_RIGHT,
        SDL_CONTROLLER_BUTTON_DPAD_UP,
        SDL_CONTROLLER_BUTTON_DPAD_DOWN,
        kAxisCode | SDL_CONTROLLER_AXIS_LEFTX,
        kAxisCode | SDL_CONTROLLER_AXIS_LEFTY,
        kAxisCode | SDL_CONTROLLER_AXIS_RIGHTX,
        kAxisCode | SDL_CONTROLLER_AXIS_RIGHTY,
    };
    for (int i = 0; i < VANTR_KEY_BINDINGS; ++i) Vantr_KeyboardMapping[i] = keys[i];
    for (int i = 0; i < VANTR_CONTROLLER_BINDINGS; ++i) Vantr_ControllerMapping[i] = pads[i];
}

int32_t Vantr_Pad_InitSystem() {
    // Already initialised: the ports keep their controllers and buffers.
    if (Vantr_KeyboardState != nullptr) return 1;
    g_ports[0] = PadPort{};
    g_ports[1] = PadPort{};
    Vantr_KeyboardState = SDL_GetKeyboardState(nullptr);
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_HAPTIC) != 0) {
        Vantr_Log_Error("[Vantor] [%s] - Failed to initialise SDL GameController subsystem!\n", "Vantr_Pad_InitSystem");
        return 0;
    }
    // The mapping file is optional. The argument 1 makes SDL close the stream after reading it.
    if (SDL_RWops* file = SDL_RWFromFile("gamecontrollerdb.txt", "rb")) {
        SDL_GameControllerAddMappingsFromRW(file, 1);
    }
    return 1;
}

void Vantr_Pad_SetBuffer(int32_t port, Vantr_PadBuffer* buffer) {
    PadPort& p = g_ports[port & 1];
    p.preferredDevice = -1;
    p.buffer = buffer;
    if (buffer == nullptr) return;
    // A buffer that already holds a digital or analog id keeps it. Otherwise the first port starts
    // as a digital pad and the second as not connected.
    if (buffer->id != kDigitalPad && buffer->id != kAnalogPad) buffer->id = port == 0 ? kDigitalPad : kNoPad;
    writeButtons(buffer, 0xFFFF);
    setSticks(buffer, 0x80);
}

void Vantr_Pad_SetBuffers(Vantr_PadBuffer* port1, Vantr_PadBuffer* port2) {
    Vantr_Pad_SetBuffer(0, port1);
    Vantr_Pad_SetBuffer(1, port2);
}

// Calling this again while updates are on leaves waiting presses alone.
void Vantr_Pad_Enable() {
    // Presses from before the pads were switched on are not the game's.
    if (g_padUpdates == 0) Vantr_Pad_ForgetKeyPresses();
    g_padUpdates = 1;
}

void Vantr_Pad_ForgetKeyPresses() { std::memcpy(g_padKeyPressesSeen, g_keyPresses, sizeof g_keyPresses); }

uint32_t Vantr_KeyPressCount(int32_t scancode) {
    return scancode >= 0 && scancode < SDL_NUM_SCANCODES ? g_keyPresses[scancode] : 0;
}

// Counting presses as they happen lets takeKeyPresses report a tap that began and ended between
// two updates, which the key state alone would miss.
void Vantr_Key_NotePress(int32_t scancode) {
    if (scancode >= 0 && scancode < SDL_NUM_SCANCODES) ++g_keyPresses[scancode];
}
void Vantr_Pad_Disable() { g_padUpdates = 0; }

uint16_t Vantr_Pad_ReadKeyboard() {
    if (Vantr_KeyboardState == nullptr) return 0xFFFF;
    // SDL refreshes the keyboard state array only when events are pumped.
    SDL_PumpEvents();
    uint16_t buttons = 0xFFFF;
    for (int slot = 0; slot < VANTR_KEY_BINDINGS; ++slot) {
        const uint32_t scancode = Vantr_KeyboardMapping[slot];
        if (scancode != 0 && scancode < SDL_NUM_SCANCODES && Vantr_KeyboardState[scancode] != 0) {
            buttons &= static_cast<uint16_t>(~kSlotBits[slot]);
        }
    }
    return buttons;
}

// Overwrites the buttons and sticks but leaves id and status alone, so the digital or analog mode
// lasts from one update to the next.
void Vantr_Pad_ReadController(SDL_GameController* controller, Vantr_PadBuffer* buffer) {
    if (buffer == nullptr) return;
    if (controller == nullptr) {
        writeButtons(buffer, 0xFFFF);
        // Without a controller the sticks rest at 0x7F, not at the 0x80 a newly set buffer gets.
        setSticks(buffer, 0x7F);
        return;
    }
    uint16_t buttons = 0xFFFF;
    for (int slot = 0; slot < VANTR_KEY_BINDINGS; ++slot) {
        // 16,385 is just over half of 32,767: a button reads as 0 or full, and a trigger must pass
        // the midpoint.
        if (readCode(controller, Vantr_ControllerMapping[slot]) >= 16385) buttons &= static_cast<uint16_t>(~kSlotBits[slot]);
    }
    writeButtons(buffer, buttons);
    buffer->leftX = stickByte(readCode(controller, Vantr_ControllerMapping[16]));
    buffer->leftY = stickByte(readCode(controller, Vantr_ControllerMapping[17]));
    buffer->rightX = stickByte(readCode(controller, Vantr_ControllerMapping[18]));
    buffer->rightY = stickByte(readCode(controller, Vantr_ControllerMapping[19]));
}

void Vantr_Pad_Update() {
    if (g_padUpdates == 0) return;
    // Bits are active-low, so AND joins the presses: Cross held (0xBFFF) and Start tapped (0xFFF7)
    // give 0xBFF7. The taps are taken once here, before the loop, so both ports can see them.
    const uint16_t keys = Vantr_Pad_ReadKeyboard() & takeKeyPresses();
    for (int port = 0; port < 2; ++port) {
        PadPort& p = g_ports[port];
        if (p.buffer == nullptr) continue;
        Vantr_Pad_ReadController(p.controller, p.buffer);

        // Select+Start on the controller toggles the analog pad, once per hold.
        const uint16_t buttons = readButtons(p.buffer);
        const bool combination = (buttons & (kSelectBit | kStartBit)) == 0;
        if (combination) {
            // The combination is hidden from the game, along with whatever else is held on that
            // controller.
            writeButtons(p.buffer, 0xFFFF);
            if (p.analogLatch == 0) {
                if (p.buffer->id == kDigitalPad) {
                    p.buffer->id = kAnalogPad;
                    Vantr_Log_Message("[Vantor] Port %d ANALOG: ON\n", port + 1);
                } else {
                    p.buffer->id = kDigitalPad;
                    Vantr_Log_Message("[Vantor] Port %d ANALOG: OFF\n", port + 1);
                }
            }
        }
        // Letting go of either button arms the toggle again.
        p.analogLatch = combination ? 1 : 0;

        // An idle keyboard changes nothing, so a controller keeps its analog mode. A bound key
        // turns the port into a digital pad and is merged with the controller's buttons.
        if ((Vantr_KeyboardPortMask & (1 << port)) != 0 && keys != 0xFFFF) {
            p.buffer->status = 0;
            if (p.buffer->id != kDigitalPad) {
                if (p.buffer->id != kAnalogPad) Vantr_Log_Message("[Vantor] Port %d ANALOG: OFF\n", port + 1);
                p.buffer->id = kDigitalPad;
            }
            writeButtons(p.buffer, readButtons(p.buffer) & keys);
        }
    }
}

void Vantr_Pad_LogDevices() {
    const int joysticks = SDL_NumJoysticks();
    bool anyController = false;
    for (int i = 0; i < joysticks; ++i) anyController = anyController || SDL_IsGameController(i);
    if (joysticks > 0) {
        Vantr_Log_Message("[Vantor] SDL GameController list:\n");
        for (int i = 0; i < joysticks; ++i) {
            // Joysticks for which SDL has no controller mapping are left out of the list.
            if (SDL_IsGameController(i)) {
                const char* name = SDL_GameControllerNameForIndex(i);
                Vantr_Log_Info("[Vantor]   %d '%s'\n", i, name != nullptr ? name : "");
            }
        }
    } else {
        Vantr_Log_Warning("[Vantor] No SDL GameControllers found!\n");
    }
    const int haptics = SDL_NumHaptics();
    if (haptics > 0) {
        Vantr_Log_Message("[Vantor] SDL haptic list:\n");
        for (int i = 0; i < haptics; ++i) {
            const char* name = SDL_HapticName(i);
            Vantr_Log_Info("[Vantor]   %d '%s'\n", i, name != nullptr ? name : "");
        }
    } else {
        Vantr_Log_Warning("[Vantor] No SDL haptics found!\n");
    }
}

void Vantr_Pad_OnControllerAdded(int32_t deviceIndex) {
    // Haptics are restarted so that the list logged next is made afresh.
    SDL_QuitSubSystem(SDL_INIT_HAPTIC);
    SDL_InitSubSystem(SDL_INIT_HAPTIC);
    Vantr_Pad_LogDevices();
    for (PadPort& p : g_ports) {
        // A port tied to another device index is passed over. With both ports free, device 0 takes
        // the first port; device 1 then skips it and takes the second.
        if (p.preferredDevice != -1 && p.preferredDevice != deviceIndex) continue;
        if (p.controller != nullptr) return;
        p.controller = SDL_GameControllerOpen(deviceIndex);
        p.analogLatch = 0;
        // Remembering the index lets a controller that returns under the same index get its old
        // port back.
        if (p.controller != nullptr && p.preferredDevice == -1) p.preferredDevice = deviceIndex;
        return;
    }
}

// Removal is reported by instance id, not by the device index used when adding, so the open
// controller is asked for its id. The preferred device is kept for a reconnection.
void Vantr_Pad_OnControllerRemoved(int32_t instanceId) {
    Vantr_Pad_LogDevices();
    for (PadPort& p : g_ports) {
        if (p.controller == nullptr) continue;
        if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(p.controller)) == instanceId) {
            SDL_GameControllerClose(p.controller);
            p.controller = nullptr;
        }
    }
}

// Returns the matching scancode, 0 for "NONE" (an unbound slot), or the fallback for a null or
// unknown name.
int32_t Vantr_LookupKeyBinding(const char* name, int32_t fallback) {
    if (name == nullptr) return fallback;
    if (equalsIgnoringCase(name, "NONE")) return 0;
    for (int scancode = 0; scancode < SDL_NUM_SCANCODES; ++scancode) {
        const char* sdlName = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
        // Scancodes without a name give an empty string, which must not match an empty setting.
        if (sdlName != nullptr && sdlName[0] != '\0' && equalsIgnoringCase(sdlName, name)) {
            return scancode;
        }
    }
    return fallback;
}

// Button names are tried first, ignoring case; axis names must match in case as well.
int32_t Vantr_LookupControllerBinding(const char* name, int32_t fallback) {
    if (name == nullptr) return fallback;
    if (equalsIgnoringCase(name, "NONE")) return kNoBinding;
    for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
        const char* sdlName = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
        if (sdlName != nullptr && sdlName[0] != '\0' && equalsIgnoringCase(sdlName, name)) {
            return button;
        }
    }
    // A leading minus asks for the inverted axis: "-leftx" gives 0xC000 and "leftx" gives 0x4000.
    const bool inverted = name[0] == '-';
    const char* axisName = inverted ? name + 1 : name;
    for (int axis = 0; axis < SDL_CONTROLLER_AXIS_MAX; ++axis) {
        const char* sdlName = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
        if (sdlName != nullptr && sdlName[0] != '\0' && std::strcmp(sdlName, axisName) == 0) {
            return static_cast<int32_t>((inverted ? kAxisCode | kInvertedAxis : kAxisCode) | static_cast<uint32_t>(axis));
        }
    }
    return fallback;
}

void Vantr_Pad_Shutdown() {
    // The controllers go before SDL's controller subsystem does; the next
    // initialisation starts from clear ports and takes the keyboard again.
    for (PadPort& p : g_ports) {
        if (p.controller != nullptr) SDL_GameControllerClose(p.controller);
        // Drops the buffer pointer as well, so buffers must be set again after the next
        // initialisation. Bindings and press counts stay.
        p = PadPort{};
    }
    g_padUpdates = 0;
    // Null lets Vantr_Pad_InitSystem do its work again instead of returning early.
    Vantr_KeyboardState = nullptr;
}
