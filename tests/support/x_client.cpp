/*
 * Plays keyboard, pointer and window actions over a separate X connection. Xlib buffers requests,
 * so the actions end in XSync, a round trip that returns after the server has processed them.
 * Requests without a reply report refusal only as an asynchronous error; grab_key() and
 * set_focus() catch it by swapping in record_error() and reading the shared grab_error.
 */
#include "support/x_client.h"

#include <cstdio>
#include <cstdlib>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace sonvik::test {

namespace {

// Zero means no error, as X error codes start at 1. It is global because an Xlib error handler
// receives no user data.
int grab_error = 0;

// Keeps the first error only, and replaces Xlib's default handler, which would end the process.
int record_error(Display*, XErrorEvent* error) {
    if (grab_error == 0)
        grab_error = error->error_code;
    return 0;
}

}  // namespace

std::unique_ptr<XClient> XClient::open(const std::string& display) {
    Display* opened = XOpenDisplay(display.c_str());
    if (!opened)
        return nullptr;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(opened, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(opened);
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<XClient>(new XClient(opened));
}

XClient::~XClient() {
    // Closing the connection also makes the server drop its grabs and destroy its windows.
    XCloseDisplay(display_);
}

unsigned XClient::keycode_for(std::string_view keysym) {
    // XStringToKeysym needs a terminated string, which a string_view does not promise.
    std::string name(keysym);
    KeySym sym = XStringToKeysym(name.c_str());
    return sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
}

unsigned XClient::keycode(std::string_view keysym) {
    unsigned code = keycode_for(keysym);
    if (code == 0) {
        std::string name(keysym);
        // A key the keymap lacks is a broken test, and XTest would reject keycode 0 with an
        // error that ends the process anyway.
        std::fprintf(stderr, "no key for keysym %s\n", name.c_str());
        std::abort();
    }
    return code;
}

void XClient::move_pointer(int x, int y) {
    // Screen -1 means the one the pointer is on; x and y are absolute there.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void XClient::button(unsigned x_button, bool down) {
    XTestFakeButtonEvent(display_, x_button, down ? True : False, CurrentTime);
    XSync(display_, False);
}

void XClient::click(unsigned x_button) {
    button(x_button, true);
    button(x_button, false);
}

// The keysym only picks a key and presses no modifier: where "r" and "R" share a key, both press
// the same one.
void XClient::key_down(std::string_view keysym) {
    key_down_at(keycode(keysym));
}

void XClient::key_up(std::string_view keysym) {
    key_up_at(keycode(keysym));
}

void XClient::key_down_at(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XSync(display_, False);
}

void XClient::key_up_at(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XSync(display_, False);
}

void XClient::tap(std::string_view keysym) {
    key_down(keysym);
    key_up(keysym);
}

bool XClient::grab_key(std::string_view keysym, unsigned modifiers) {
    unsigned code = keycode(keysym);
    // Flushes out errors of earlier requests to the previous handler, so that they are not taken
    // for a refusal of this grab.
    XSync(display_, False);
    grab_error = 0;
    XErrorHandler previous = XSetErrorHandler(&record_error);
    XGrabKey(display_, static_cast<int>(code), modifiers, DefaultRootWindow(display_), False,
             GrabModeAsync, GrabModeAsync);
    // The refusal must arrive while record_error is still installed, so this sync has to come
    // before the handler is restored.
    XSync(display_, False);
    XSetErrorHandler(previous);
    return grab_error == 0;
}

void XClient::ungrab_key(std::string_view keysym, unsigned modifiers) {
    XUngrabKey(display_, static_cast<int>(keycode(keysym)), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
}

unsigned XClient::locked_modifiers() {
    XkbStateRec state;
    XkbGetState(display_, XkbUseCoreKbd, &state);
    // Only locked modifiers: a Shift that is merely held down does not show here.
    return state.locked_mods;
}

bool XClient::set_focus(unsigned long window) {
    XSync(display_, False);
    grab_error = 0;
    XErrorHandler previous = XSetErrorHandler(&record_error);
    // Focusing a window that is not viewable raises an error, caught as in grab_key(). With None,
    // key events are discarded until a focus is set again.
    XSetInputFocus(display_, window == 0 ? None : window, RevertToNone, CurrentTime);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return grab_error == 0;
}

bool XClient::grab_keyboard() {
    // Unlike XGrabKey, this request has a reply, so the status comes back directly and no error
    // handler is needed.
    const int grabbed = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                      GrabModeAsync, CurrentTime);
    XSync(display_, False);
    return grabbed == GrabSuccess;
}

void XClient::ungrab_keyboard() {
    XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
}

unsigned long XClient::create_hung_window() {
    Window window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 40, 0, 0, 0);
    // False creates the atom if no client has used the name yet.
    Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    XSetWMProtocols(display_, window, &ping, 1);
    XSelectInput(display_, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window);
    // Without a window manager the window is mapped once the server has the request.
    XSync(display_, False);
    return window;
}

}  // namespace sonvik::test
