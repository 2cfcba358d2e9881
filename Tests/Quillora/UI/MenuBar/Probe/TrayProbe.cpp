// Runs the menu-bar extra on a real X server beside a tray host of its own, and reports what
// happens, one "KEY value" line each, then "DONE". Exits with 2 when a step does not happen
// within ten seconds. The first argument picks the run:
//
// "menu" (the default): a minimal system tray of the freedesktop XEmbed protocol (it owns the
// tray selection and takes in the icon windows that ask to dock); the icon, and the menu
// window a click on it opens:
//   TRAY_AVAILABLE 0|1     whether the toolkit found the tray
//   PRESENTATION 0|1       0: tray icon with popup, 1: ordinary window
//   ICON x y w h           where the docked icon is on the screen
//   ICON_CHANGED 0|1       whether the icon's pixels changed when dictation started
//   SYMBOL_LISTENING 0|1   whether the icon's symbol is the listening one
//   PANEL_OPEN 0|1         after a click on the icon
//   PANEL x y w h          the popup's place
//   PANEL_CLOSED 0|1       after a click outside the popup
//
// "tooltip-xembed": the same tray; an error whose message looks like markup, then the pointer
// rests on the icon until the toolkit shows its tooltip.
// "tooltip-sni": no X11 tray, but a StatusNotifierWatcher with a host registered on the
// session bus the test started (DBUS_SESSION_BUS_ADDRESS), so the icon is served as a
// StatusNotifierItem; the same error, then the item's tooltip as a host reads it (its title
// as plain text, its description as markup). Both report:
//   TRAY_AVAILABLE 0|1, PRESENTATION 0|1   as above
//   TOOLTIP_AS_WRITTEN 0|1                 whether the tooltip a person sees reads exactly
//                                          "Quillora: " and the message
// and write what was shown on standard error.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QSystemTrayIcon>
#include <QToolTip>
#include <QWidget>

#include "Tests/Quillora/UI/ShownText.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dbus/dbus.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Audio/FakeAudioHardware.hpp"
#include "Quillora/App/AppState.hpp"
#include "Quillora/App/SettingsManager.hpp"
#include "Quillora/App/SoftwareUpdater.hpp"
#include "Quillora/UI/MenuBar/MenuBarExtra.hpp"
#include "Tests/Quillora/UI/FakePermissionServices.hpp"
#include "Tests/Support/Qt/ProbeSteps.hpp"

namespace {

constexpr long requestDock = 0;
constexpr int trayX = 500;
constexpr int iconSize = 24;

using testsupport::probe::say;

// The tray: a strip at the top of the screen that owns the tray selection.
class Tray {
public:
    explicit Tray(Display* display) : display_(display) {
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, trayX, 0, 120, iconSize, 0, 0, 0x303030);
        XSetWindowAttributes attributes;
        attributes.override_redirect = True;
        XChangeWindowAttributes(display_, window_, CWOverrideRedirect, &attributes);
        XMapWindow(display_, window_);
        const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        // Tell clients already running that a tray is here.
        XClientMessageEvent manager{};
        manager.type = ClientMessage;
        manager.window = root;
        manager.message_type = XInternAtom(display_, "MANAGER", False);
        manager.format = 32;
        manager.data.l[0] = CurrentTime;
        manager.data.l[1] = static_cast<long>(selection);
        manager.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
        XSync(display_, False);
    }

    // Takes in icons that asked to dock since the last call.
    void service() {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != opcode_) continue;
            if (event.xclient.data.l[1] != requestDock) continue;
            const Window icon = static_cast<Window>(event.xclient.data.l[2]);
            XReparentWindow(display_, icon, window_, static_cast<int>(icons_.size()) * iconSize, 0);
            XResizeWindow(display_, icon, iconSize, iconSize);
            XMapWindow(display_, icon);
            XSync(display_, False);
            icons_.push_back(icon);
        }
    }

    const std::vector<Window>& icons() const { return icons_; }

private:
    Display* display_;
    Window window_ = 0;
    Atom opcode_ = 0;
    std::vector<Window> icons_;
};

// A StatusNotifierWatcher with a host registered, on the session bus: Qt then serves its tray
// icons as StatusNotifierItems. It answers on a connection and a thread of its own, so the
// toolkit's calls are answered while the main thread waits for them.
class NotifierWatcher {
public:
    static constexpr const char* name = "org.kde.StatusNotifierWatcher";

    ~NotifierWatcher() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_ != nullptr) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }

    bool start() {
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        const bool owned = connection_ != nullptr &&
                           dbus_bus_request_name(connection_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) ==
                               DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        if (dbus_error_is_set(&error)) std::fprintf(stderr, "watcher: %s\n", error.message);
        dbus_error_free(&error);
        if (!owned) return false;
        dbus_connection_set_exit_on_disconnect(connection_, FALSE);
        DBusObjectPathVTable table{};
        table.message_function = &NotifierWatcher::handle;
        if (!dbus_connection_register_object_path(connection_, "/StatusNotifierWatcher", &table, this)) return false;
        thread_ = std::thread([this] {
            while (!stop_ && dbus_connection_read_write_dispatch(connection_, 50)) {
            }
        });
        return true;
    }

    /// The bus name and object path of the item registered first, once one has been.
    std::optional<std::pair<std::string, std::string>> item() const {
        std::scoped_lock lock(mutex_);
        return item_;
    }

private:
    static DBusHandlerResult handle(DBusConnection* connection, DBusMessage* message, void* data) {
        auto* self = static_cast<NotifierWatcher*>(data);
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(message, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
            static const char* const description =
                "<node><interface name=\"org.kde.StatusNotifierWatcher\">"
                "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
                "</interface></node>";
            reply = dbus_message_new_method_return(message);
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &description, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(message, DBUS_INTERFACE_PROPERTIES, "Get")) {
            const char* interface = nullptr;
            const char* property = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                  DBUS_TYPE_INVALID);
            const bool hostRegistered = property != nullptr && std::strcmp(property, "IsStatusNotifierHostRegistered") == 0;
            const bool version = property != nullptr && std::strcmp(property, "ProtocolVersion") == 0;
            if (!hostRegistered && !version) {
                reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
            } else {
                reply = dbus_message_new_method_return(message);
                DBusMessageIter arguments;
                DBusMessageIter variant;
                dbus_message_iter_init_append(reply, &arguments);
                const dbus_bool_t yes = TRUE;
                const dbus_int32_t zero = 0;
                dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, hostRegistered ? "b" : "i", &variant);
                if (hostRegistered) {
                    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &yes);
                } else {
                    dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &zero);
                }
                dbus_message_iter_close_container(&arguments, &variant);
            }
        } else if (dbus_message_is_method_call(message, name, "RegisterStatusNotifierItem")) {
            const char* service = nullptr;
            dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID);
            // An item names its bus name (its object at the usual path) or an object path of
            // the caller's.
            const std::string given = service != nullptr ? service : "";
            std::scoped_lock lock(self->mutex_);
            if (!self->item_) {
                self->item_ = given.starts_with('/')
                                  ? std::make_pair(std::string(dbus_message_get_sender(message)), given)
                                  : std::make_pair(given, std::string("/StatusNotifierItem"));
            }
            reply = dbus_message_new_method_return(message);
        } else if (dbus_message_is_method_call(message, name, "RegisterStatusNotifierHost")) {
            reply = dbus_message_new_method_return(message);
        } else {
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        }
        dbus_connection_send(connection, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::optional<std::pair<std::string, std::string>> item_;
};

// A StatusNotifierItem's tooltip: the title a host shows as plain text, and the description,
// which may hold markup.
struct NotifierToolTip {
    std::string title;
    std::string description;
};

// Reads the item's tooltip property from a connection of its own; nullopt when the call fails
// or the value is not the tooltip's structure (icon name, icon images, title, description).
std::optional<NotifierToolTip> readNotifierToolTip(const std::string& service, const std::string& path) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (connection == nullptr) {
        dbus_error_free(&error);
        return std::nullopt;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    DBusMessage* call = dbus_message_new_method_call(service.c_str(), path.c_str(), DBUS_INTERFACE_PROPERTIES, "Get");
    const char* interface = "org.kde.StatusNotifierItem";
    const char* property = "ToolTip";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
    dbus_message_unref(call);
    std::optional<NotifierToolTip> result;
    DBusMessageIter arguments;
    DBusMessageIter variant;
    DBusMessageIter fields;
    auto nextString = [&fields](std::string& into) {
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_STRING) return false;
        const char* value = nullptr;
        dbus_message_iter_get_basic(&fields, &value);
        into = value;
        dbus_message_iter_next(&fields);
        return true;
    };
    if (reply != nullptr && dbus_message_iter_init(reply, &arguments) &&
        dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&arguments, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRUCT) {
            dbus_message_iter_recurse(&variant, &fields);
            NotifierToolTip tip;
            std::string iconName;
            if (nextString(iconName) && dbus_message_iter_get_arg_type(&fields) == DBUS_TYPE_ARRAY &&
                dbus_message_iter_next(&fields) && nextString(tip.title) && nextString(tip.description)) {
                result = tip;
            }
        }
    }
    if (dbus_error_is_set(&error)) std::fprintf(stderr, "tooltip: %s\n", error.message);
    dbus_error_free(&error);
    if (reply != nullptr) dbus_message_unref(reply);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return result;
}

Tray* tray = nullptr;

// Waits with the tray serving its docking requests on every turn.
void waitUntil(const char* what, const std::function<bool()>& condition) {
    testsupport::probe::waitUntil(what, condition, [] {
        if (tray != nullptr) tray->service();
    });
}

std::vector<unsigned long> pixels(Display* display, Window window) {
    std::vector<unsigned long> result;
    XImage* image = XGetImage(display, window, 0, 0, iconSize, iconSize, AllPlanes, ZPixmap);
    if (image == nullptr) return result;
    for (int y = 0; y < iconSize; ++y) {
        for (int x = 0; x < iconSize; ++x) result.push_back(XGetPixel(image, x, y));
    }
    XDestroyImage(image);
    return result;
}

void click(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

void movePointer(Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
}

// The tooltip the error's message gives: "Quillora: " and the message, which looks like markup.
QString expectedToolTip() { return QStringLiteral("Quillora: ") + quillora::uitext::markupLikeText(); }

void showMarkupLikeError(quillora::AppState& state) {
    state.setDictationStatus(quillora::DictationStatus::error(quillora::uitext::markupLikeText().toStdString()));
}

void reportToolTip(const QString& shown) {
    std::fprintf(stderr, "tooltip shown: %s\n", shown.toUtf8().constData());
    say("TOOLTIP_AS_WRITTEN %d", shown == expectedToolTip() ? 1 : 0);
}

// The XEmbed tray: the toolkit shows the tooltip itself when the pointer rests on the icon.
void runToolTipOnXEmbed(Display* display, Tray& trayStrip, quillora::AppState& state,
                        quillora::ui::MenuBarExtra& extra) {
    waitUntil("icon docked", [&] { return !trayStrip.icons().empty() && extra.trayIcon().geometry().isValid(); });
    showMarkupLikeError(state);
    // On a busy machine the toolkit may take the pointer's arrival before the icon's window is
    // ready for it, and that hover shows no tooltip: the pointer leaves and comes back until one
    // shows.
    QElapsedTimer sinceHover;
    const auto hover = [&] {
        movePointer(display, 20, 400);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QRect geometry = extra.trayIcon().geometry();
        movePointer(display, geometry.center().x(), geometry.center().y());
        sinceHover.start();
    };
    hover();
    testsupport::probe::waitUntil(
        "tooltip shown",
        [&] {
            if (QToolTip::isVisible()) return true;
            if (sinceHover.elapsed() > 2500) hover();
            return false;
        },
        [] {
            if (tray != nullptr) tray->service();
        },
        25000);
    const QLabel* label = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("qtooltip_label")) label = qobject_cast<const QLabel*>(widget);
    }
    if (label == nullptr) {
        say("TOOLTIP_AS_WRITTEN 0");
        return;
    }
    reportToolTip(quillora::uitext::shownText(label->text(), label->textFormat()));
}

// A StatusNotifierItem host shows the title as written and reads the description as markup.
void runToolTipOnStatusNotifier(const NotifierWatcher& watcher, quillora::AppState& state) {
    waitUntil("item registered", [&] { return watcher.item().has_value(); });
    showMarkupLikeError(state);
    const auto [service, path] = *watcher.item();
    // Read on another thread: the toolkit answers on this one, which keeps turning meanwhile.
    auto reading = std::async(std::launch::async, [service, path] { return readNotifierToolTip(service, path); });
    waitUntil("tooltip read", [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const std::optional<NotifierToolTip> tip = reading.get();
    if (!tip) {
        say("TOOLTIP_AS_WRITTEN 0");
        return;
    }
    const QString description =
        quillora::uitext::shownText(QString::fromStdString(tip->description), Qt::RichText).trimmed();
    std::fprintf(stderr, "description shown: %s\n", description.toUtf8().constData());
    const QString title = QString::fromStdString(tip->title);
    // The message may sit in the title or in the description: either reads as written.
    reportToolTip(description.isEmpty() ? title : description);
}

// The "menu" run: the icon docks and changes, and a click on it opens the window under it.
void runMenu(Display* display, Tray& trayStrip, quillora::AppState& state, quillora::ui::MenuBarExtra& extra) {
    waitUntil("icon docked", [&] { return !trayStrip.icons().empty() && extra.trayIcon().geometry().isValid(); });
    const Window icon = trayStrip.icons().front();
    waitUntil("icon painted", [&] {
        const auto drawn = pixels(display, icon);
        return !drawn.empty() && std::any_of(drawn.begin(), drawn.end(), [&](unsigned long p) { return p != drawn[0]; });
    });
    const QRect geometry = extra.trayIcon().geometry();
    say("ICON %d %d %d %d", geometry.x(), geometry.y(), geometry.width(), geometry.height());

    const auto idle = pixels(display, icon);
    state.setDictationStatus(quillora::DictationStatus::listening());
    QElapsedTimer changed;
    changed.start();
    waitUntil("icon repainted", [&] { return pixels(display, icon) != idle || changed.elapsed() > 3000; });
    say("ICON_CHANGED %d", pixels(display, icon) != idle ? 1 : 0);
    say("SYMBOL_LISTENING %d", extra.iconSymbolName() == "mic.fill" ? 1 : 0);

    click(display, geometry.center().x(), geometry.center().y());
    waitUntil("panel open", [&] { return extra.panel().isVisible(); });
    say("PANEL_OPEN 1");
    const QRect panel = extra.panel().frameGeometry();
    say("PANEL %d %d %d %d", panel.x(), panel.y(), panel.width(), panel.height());

    click(display, 20, 400);
    waitUntil("panel closed", [&] { return !extra.panel().isVisible(); });
    say("PANEL_CLOSED 1");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string run = argc > 1 ? argv[1] : "menu";
    if (run != "menu" && run != "tooltip-xembed" && run != "tooltip-sni") return 3;
    const bool statusNotifier = run == "tooltip-sni";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 3;
    // The host comes first: the toolkit looks for one when it makes the icon.
    std::optional<Tray> trayStrip;
    NotifierWatcher watcher;
    if (statusNotifier) {
        if (!watcher.start()) return 3;
    } else {
        trayStrip.emplace(display);
        tray = &*trayStrip;
    }

    QApplication app(argc, argv);
    quillora::AppState state;
    quillora::SettingsManager settings;
    quillora::SoftwareUpdater updater("", "0.1.0");
    avf::FakeAudioHardware hardware;
    hardware.setInputs({{7, "Built-in Microphone", "builtin.source", 2}});
    testsupport::FakePermissionServices permissions;
    permissions.microphone = true;
    permissions.accessibility = true;

    say("TRAY_AVAILABLE %d", QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0);
    quillora::ui::MenuBarExtra extra(state, updater, settings, hardware, permissions);
    extra.start();
    say("PRESENTATION %d", extra.presentation() == quillora::ui::MenuBarExtra::Presentation::trayPopup ? 0 : 1);

    if (run == "menu") {
        runMenu(display, *trayStrip, state, extra);
    } else if (run == "tooltip-xembed") {
        runToolTipOnXEmbed(display, *trayStrip, state, extra);
    } else {
        runToolTipOnStatusNotifier(watcher, state);
    }
    say("DONE");
    tray = nullptr;
    XCloseDisplay(display);
    return 0;
}
