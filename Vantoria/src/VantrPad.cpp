// Minimal pad support: default bindings, the keyboard port mask and the hooks
// the event pump calls. Controller reading is not built in this file yet.
#include "Vantoria/VantrPad.h"
#include "Vantoria/Vantoria.h"

#include <SDL.h>

uint32_t Vantr_KeyboardMapping[VANTR_KEY_BINDINGS];
uint32_t Vantr_ControllerMapping[VANTR_CONTROLLER_BINDINGS];
const uint8_t* Vantr_KeyboardState = nullptr;
int32_t Vantr_KeyboardPortMask = 1;

void Vantr_Pad_SetDefaultBindings()
{
    // Square, Circle, Triangle, Cross, L1, L2, L3, R1, R2, R3, Start, Select,
    // Left, Right, Up, Down; the controller adds the four stick axes.
    static const uint32_t keys[VANTR_KEY_BINDINGS] = {27, 25, 29, 6, 225, 224, 47, 229, 228, 48, 40, 44, 80, 79, 82, 81};
    static const uint32_t pads[VANTR_CONTROLLER_BINDINGS] = {
        2, 1, 3, 0, 9, 0x4004, 7, 10, 0x4005, 8, 6, 4, 13, 14, 11, 12, 0x4000, 0x4001, 0x4002, 0x4003};
    for (int i = 0; i < VANTR_KEY_BINDINGS; ++i) Vantr_KeyboardMapping[i] = keys[i];
    for (int i = 0; i < VANTR_CONTROLLER_BINDINGS; ++i) Vantr_ControllerMapping[i] = pads[i];
}

int32_t Vantr_Pad_InitSystem()
{
    if (Vantr_KeyboardState) return 1;
    Vantr_KeyboardState = SDL_GetKeyboardState(nullptr);
    return 1;
}

void Vantr_Pad_SetBuffers(Vantr_PadBuffer* port1, Vantr_PadBuffer* port2)
{
    Vantr_Pad_SetBuffer(0, port1);
    Vantr_Pad_SetBuffer(1, port2);
}

void Vantr_Pad_SetBuffer(int32_t, Vantr_PadBuffer*) {}
void Vantr_Pad_Enable() {}
void Vantr_Pad_Disable() {}
void Vantr_Pad_Update() {}
uint16_t Vantr_Pad_ReadKeyboard() { return 0xFFFF; }

void Vantr_Pad_ReadController(_SDL_GameController*, Vantr_PadBuffer* buffer)
{
    if (!buffer) return;
    buffer->buttons[0] = buffer->buttons[1] = 0xFF;
    buffer->rightX = buffer->rightY = buffer->leftX = buffer->leftY = 0x7F;
}

void Vantr_Pad_OnControllerAdded(int32_t) {}
void Vantr_Pad_OnControllerRemoved(int32_t) {}
void Vantr_Pad_LogDevices() {}
void Vantr_Pad_Shutdown() { Vantr_KeyboardState = nullptr; }
int32_t Vantr_LookupKeyBinding(const char* name, int32_t fallback) { return name ? fallback : fallback; }
int32_t Vantr_LookupControllerBinding(const char* name, int32_t fallback) { return name ? fallback : fallback; }
