#include "Platform/Desktop/AtspiAccessibility.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Desktop/AtspiThread.hpp"
#include "Platform/Desktop/RangeReplacement.hpp"
#include "Platform/Desktop/TextCounting.hpp"

namespace desktop {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many objects a search for the focus may visit in one window before it gives up; the
// search asks the application over the bus once or twice per object.
constexpr int searchBudget = 4000;

// The library's own bound on one call to an application, in milliseconds, also while the
// application has just started (the library's default then is fifteen seconds).
constexpr gint methodCallTimeout = 800;
constexpr gint startupCallTimeout = 1500;
// How long a caller waits for one question about an element (a few calls).
constexpr auto questionBudget = 1500ms;
// How long a caller waits for a write to start; once started it is waited for
// (AtspiThread::commitGrace), so a write is never reported failed while it lands.
constexpr auto writeBudget = 2000ms;
// How long the search for the focus keeps asking, and how long its caller waits for it
// (one call in flight may overrun the search time by the library's timeout).
constexpr auto searchTime = 2000ms;
constexpr auto searchWait = searchTime + std::chrono::milliseconds(methodCallTimeout) + 200ms;
// How long a caller waits for the service's state (bus, registry, switch).
constexpr auto stateBudget = 2500ms;
constexpr int statusCallTimeout = 1000;  // milliseconds, the switch's call on the session bus
// How long a bus that could not be found is taken as still missing before it is looked for again.
constexpr auto busLookupInterval = 10s;

// Owns one GObject reference. Lives and dies on the library's thread.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}
    ~Ref() {
        if (object_ != nullptr) g_object_unref(object_);
    }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return object_; }
    T* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Collects the error of one call and frees it.
class CallError {
public:
    ~CallError() { g_clear_error(&error_); }
    GError** out() {
        g_clear_error(&error_);
        return &error_;
    }
    bool failed() const { return error_ != nullptr; }

private:
    GError* error_ = nullptr;
};

bool hasState(AtspiAccessible* object, AtspiStateType state) {
    Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object));
    return states && atspi_state_set_contains(states.get(), state);
}

std::optional<std::string> takeString(gchar* text) {
    if (text == nullptr) return std::nullopt;
    std::string result(text);
    g_free(text);
    return result;
}


// An object handed to callers on other threads: its reference is released on the library's
// thread, whichever thread lets it go last.
using SharedObject = std::shared_ptr<AtspiAccessible>;

SharedObject share(Ref<AtspiAccessible> object) {
    return SharedObject(object.release(), [](AtspiAccessible* released) {
        AtspiThread::shared().post([released] { g_object_unref(released); });
    });
}

// Runs `work` on the library's thread; nullopt when no answer came within `budget`.
template <typename Result>
std::optional<Result> ask(std::chrono::milliseconds budget, std::function<Result(AtspiThread::Ticket&)> work) {
    return AtspiThread::shared().call<Result>(std::move(work), budget);
}

// Everything below up to AtspiElement runs on the library's thread only.

// The first selection as character offsets, or the caret twice when nothing is selected.
std::optional<std::pair<gint, gint>> selectionOf(AtspiText* text) {
    CallError error;
    gint selections = atspi_text_get_n_selections(text, error.out());
    if (!error.failed() && selections > 0) {
        AtspiRange* range = atspi_text_get_selection(text, 0, error.out());
        if (range != nullptr) {
            std::pair<gint, gint> result{std::min(range->start_offset, range->end_offset),
                                         std::max(range->start_offset, range->end_offset)};
            g_free(range);
            if (!error.failed() && result.first >= 0) return result;
        }
    }
    gint caret = atspi_text_get_caret_offset(text, error.out());
    if (error.failed()) return std::nullopt;
    if (caret < 0) {
        caret = atspi_text_get_character_count(text, error.out());
        if (error.failed() || caret < 0) return std::nullopt;
    }
    return std::pair<gint, gint>{caret, caret};
}

std::optional<std::string> roleOf(AtspiAccessible* object) {
    CallError error;
    AtspiRole role = atspi_accessible_get_role(object, error.out());
    if (error.failed()) return std::nullopt;
    switch (role) {
        case ATSPI_ROLE_PASSWORD_TEXT:
            return std::string(AccessibilityRole::textField);
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_ENTRY:
            return std::string(hasState(object, ATSPI_STATE_MULTI_LINE) ? AccessibilityRole::textArea
                                                                         : AccessibilityRole::textField);
        default:
            return takeString(atspi_role_get_name(role));
    }
}

bool isSecureObject(AtspiAccessible* object) {
    CallError error;
    AtspiRole role = atspi_accessible_get_role(object, error.out());
    // A role that cannot be read could be a password field: treat it as one.
    return error.failed() || role == ATSPI_ROLE_PASSWORD_TEXT;
}

// The Text interface reads a range of characters: only the end is asked for, however long
// the text.
std::optional<TextTail> valueTailOf(AtspiAccessible* object, std::size_t characters) {
    if (isSecureObject(object)) return std::nullopt;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return std::nullopt;
    CallError error;
    gint count = atspi_text_get_character_count(text.get(), error.out());
    if (error.failed() || count < 0) return std::nullopt;
    const gint start = characters >= static_cast<std::size_t>(count) ? 0 : count - static_cast<gint>(characters);
    auto result = takeString(atspi_text_get_text(text.get(), start, count, error.out()));
    if (error.failed() || !result) return std::nullopt;
    return TextTail{std::move(*result), start == 0};
}

std::optional<std::string> valueOf(AtspiAccessible* object) {
    auto whole = valueTailOf(object, std::numeric_limits<std::size_t>::max());
    if (!whole) return std::nullopt;
    return std::move(whole->text);
}

std::optional<std::string> selectedTextOf(AtspiAccessible* object) {
    if (isSecureObject(object)) return std::nullopt;
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!text) return std::nullopt;
    auto range = selectionOf(text.get());
    if (!range) return std::nullopt;
    if (range->first == range->second) return std::string();
    CallError error;
    auto result = takeString(atspi_text_get_text(text.get(), range->first, range->second, error.out()));
    if (error.failed()) return std::nullopt;
    return result;
}

// One element's insert and delete calls. A call that answers with an error may have been
// carried out (the program can do the work and answer after the library stopped waiting).
class AtspiRangeEditor : public RangeEditor {
public:
    AtspiRangeEditor(AtspiEditableText* editable, TextCounting counting) : editable_(editable), counting_(counting) {}

    EditCall insert(int offset, const std::string& text) override {
        CallError error;
        const gboolean done = atspi_editable_text_insert_text(editable_, offset, text.c_str(),
                                                              insertLength(text, counting_), error.out());
        return outcome(done, error);
    }

    EditCall erase(int start, int end) override {
        CallError error;
        return outcome(atspi_editable_text_delete_text(editable_, start, end, error.out()), error);
    }

private:
    static EditCall outcome(gboolean done, const CallError& error) {
        if (error.failed()) return EditCall::noAnswer;
        return done ? EditCall::done : EditCall::refused;
    }

    AtspiEditableText* editable_;
    TextCounting counting_;
};

// How the program that owns `object` counts in its texts, told by its toolkit.
TextCounting textCountingOfProgram(AtspiAccessible* object) {
    CallError error;
    Ref<AtspiAccessible> application(atspi_accessible_get_application(object, error.out()));
    if (error.failed() || !application) return TextCounting::service;
    auto toolkit = takeString(atspi_accessible_get_toolkit_name(application.get(), error.out()));
    if (error.failed() || !toolkit) return TextCounting::service;
    return textCountingOf(*toolkit);
}

AccessibilityStatus replaceSelection(AtspiAccessible* object, const std::string& inserted,
                                     AtspiThread::Ticket& ticket) {
    if (hasState(object, ATSPI_STATE_DEFUNCT)) return AccessibilityStatus::invalidElement;
    if (!hasState(object, ATSPI_STATE_EDITABLE)) return AccessibilityStatus::notSupported;
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    Ref<AtspiText> text(atspi_accessible_get_text_iface(object));
    if (!editable || !text) return AccessibilityStatus::notSupported;
    auto range = selectionOf(text.get());
    if (!range) return AccessibilityStatus::failure;
    const TextCounting counting = textCountingOfProgram(object);
    if (!ticket.commit()) return AccessibilityStatus::noAnswer;
    AtspiRangeEditor editor(editable.get(), counting);
    const AccessibilityStatus status = replaceRange(editor, range->first, range->second, inserted);
    if (status != AccessibilityStatus::success) return status;
    // Leave the caret after the text, where typing would have left it.
    CallError error;
    atspi_text_set_caret_offset(text.get(), range->first + offsetLength(inserted, counting), error.out());
    return AccessibilityStatus::success;
}

AccessibilityStatus replaceContents(AtspiAccessible* object, const std::string& replacement,
                                    AtspiThread::Ticket& ticket) {
    if (hasState(object, ATSPI_STATE_DEFUNCT)) return AccessibilityStatus::invalidElement;
    if (!hasState(object, ATSPI_STATE_EDITABLE)) return AccessibilityStatus::notSupported;
    Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object));
    if (!editable) return AccessibilityStatus::notSupported;
    if (!ticket.commit()) return AccessibilityStatus::noAnswer;
    CallError error;
    const gboolean done = atspi_editable_text_set_text_contents(editable.get(), replacement.c_str(), error.out());
    // An error is no answer: the program may have replaced the text all the same.
    if (error.failed()) return AccessibilityStatus::unconfirmed;
    return done ? AccessibilityStatus::success : AccessibilityStatus::failure;
}

Ref<AtspiAccessible> childAt(AtspiAccessible* parent, gint index) {
    CallError error;
    Ref<AtspiAccessible> child(atspi_accessible_get_child_at_index(parent, index, error.out()));
    if (error.failed()) return {};
    return child;
}

gint childCount(AtspiAccessible* object) {
    CallError error;
    gint count = atspi_accessible_get_child_count(object, error.out());
    return error.failed() ? 0 : count;
}

// Toolkits that implement the Collection interface find the focus themselves in one call.
Ref<AtspiAccessible> focusedByCollection(AtspiAccessible* window) {
    Ref<AtspiCollection> collection(atspi_accessible_get_collection_iface(window));
    if (!collection) return {};
    Ref<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    CallError error;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, error.out());
    Ref<AtspiAccessible> found;
    if (matches != nullptr) {
        if (!error.failed() && matches->len > 0) {
            found = Ref<AtspiAccessible>(
                static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0))));
        }
        for (guint i = 0; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_free(matches, TRUE);
    }
    return found;
}

// Depth-first search of a window for the object with the focus, for toolkits without
// Collection, until `deadline`. Lists and tables that manage their own descendants are not
// entered: they can hold thousands of rows, and a text field does not live inside them.
Ref<AtspiAccessible> focusedBySearch(AtspiAccessible* window, Clock::time_point deadline) {
    std::vector<Ref<AtspiAccessible>> pending;
    pending.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(window)));
    int visited = 0;
    while (!pending.empty() && visited < searchBudget && Clock::now() < deadline) {
        Ref<AtspiAccessible> object = std::move(pending.back());
        pending.pop_back();
        ++visited;
        Ref<AtspiStateSet> states(atspi_accessible_get_state_set(object.get()));
        if (!states) continue;
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_FOCUSED)) return object;
        if (atspi_state_set_contains(states.get(), ATSPI_STATE_MANAGES_DESCENDANTS)) continue;
        const gint count = childCount(object.get());
        for (gint i = count - 1; i >= 0; --i) {
            if (auto child = childAt(object.get(), i)) pending.push_back(std::move(child));
        }
    }
    return {};
}

// The library's start, made once on the library's thread. The library attaches its connections
// to the default main context, the GUI thread's loop; the setup it calls for that is taken over
// (AtspiThread.cpp) so that they belong to the library's thread, and atspi_set_main_context
// sends the library's own sources there too.
struct LibraryStart {
    bool started = false;
    std::optional<Clock::time_point> lastMiss;
};

LibraryStart& libraryStart() {
    static LibraryStart state;
    return state;
}

const char* const unreachable = "the accessibility bus cannot be reached";

// Finds the library's bus (a bus that comes later is still found).
std::optional<std::string> lookUpBus() {
    auto& start = libraryStart();
    // Each lookup that finds nothing writes the library's warning on standard error.
    if (start.lastMiss && Clock::now() - *start.lastMiss < busLookupInterval) return std::string(unreachable);
    // Found first and on its own: the lookup may wait on the session bus, and the library gives
    // up for good when its first initialisation finds no bus.
    if (atspi_get_a11y_bus() == nullptr) {
        start.lastMiss = Clock::now();
        return std::string(unreachable);
    }
    return std::nullopt;
}

// Initialises the library, once the bus was found.
std::optional<std::string> initialise() {
    const int result = atspi_init();
    atspi_set_main_context(AtspiThread::shared().context());
    if (result != 0 && result != 1) return std::string(unreachable);
    atspi_set_timeout(methodCallTimeout, startupCallTimeout);
    libraryStart().started = true;
    return std::nullopt;
}

// Starts the library from its own thread. Nothing when it runs, otherwise why not.
std::optional<std::string> startLibrary() {
    if (libraryStart().started) return std::nullopt;
    if (auto problem = lookUpBus()) return problem;
    return initialise();
}

// Starts the library if need be, then checks that the registry answers. On the library's
// thread. Nothing when all is well, otherwise what fails.
std::optional<std::string> connectLibrary() {
    if (auto problem = startLibrary()) return problem;
    // The library keeps its objects' states and children fresh from the bus's events, which
    // this thread's loop delivers. (An object set to cache nothing makes the library's own
    // event handling call the bus while it dispatches, which never returns.)
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return std::string("the accessibility registry has no desktop");
    CallError error;
    atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error.failed()) return std::string("the accessibility registry does not answer");
    return std::nullopt;
}

// Accessibility's switch (org.a11y.Status IsEnabled), asked on a session-bus connection of
// the library's thread. Nothing when it is on, otherwise why it is not known to be on.
std::optional<std::string> switchProblem() {
    static DBusConnection* session = nullptr;
    if (session != nullptr && !dbus_connection_get_is_connected(session)) {
        dbus_connection_unref(session);
        session = nullptr;
    }
    if (session == nullptr) {
        DBusError error;
        dbus_error_init(&error);
        session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus_error_free(&error);
        if (session == nullptr) return std::string("there is no session bus");
        dbus_connection_set_exit_on_disconnect(session, FALSE);
    }
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus",
                                                     "org.freedesktop.DBus.Properties", "Get");
    const char* interface = "org.a11y.Status";
    const char* property = "IsEnabled";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, statusCallTimeout, &error);
    dbus_message_unref(call);
    if (reply == nullptr) {
        std::string message = error.message != nullptr ? error.message : "no answer";
        dbus_error_free(&error);
        return "the accessibility status cannot be read: " + message;
    }
    DBusMessageIter arguments;
    DBusMessageIter variant;
    dbus_bool_t enabled = FALSE;
    bool read = false;
    if (dbus_message_iter_init(reply, &arguments) && dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&arguments, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
            dbus_message_iter_get_basic(&variant, &enabled);
            read = true;
        }
    }
    dbus_message_unref(reply);
    if (!read) return std::string("the accessibility status cannot be read: the answer is not a boolean");
    if (!enabled) return std::string("accessibility is switched off");
    return std::nullopt;
}

// The focused object in the active window of any application but this one, searched until
// `deadline`.
Ref<AtspiAccessible> findFocus(Clock::time_point deadline) {
    if (connectLibrary()) return {};
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    const gint applications = childCount(desktop.get());
    const guint ownProcess = static_cast<guint>(getpid());
    for (gint a = 0; a < applications && Clock::now() < deadline; ++a) {
        Ref<AtspiAccessible> application = childAt(desktop.get(), a);
        if (!application) continue;
        // Our own windows answer on the GUI thread, which may be the one waiting for this.
        CallError error;
        if (atspi_accessible_get_process_id(application.get(), error.out()) == ownProcess) continue;
        const gint windows = childCount(application.get());
        for (gint w = 0; w < windows && Clock::now() < deadline; ++w) {
            Ref<AtspiAccessible> window = childAt(application.get(), w);
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            Ref<AtspiAccessible> focused = focusedByCollection(window.get());
            if (!focused) focused = focusedBySearch(window.get(), deadline);
            if (focused) return focused;
        }
    }
    return {};
}

// An element of another application. Each question goes to the library's thread and is
// answered within its budget; no answer reads as nothing there.
class AtspiElement : public AccessibleElement {
public:
    explicit AtspiElement(SharedObject object) : object_(std::move(object)) {}

    std::optional<std::string> role() override {
        return ask<std::optional<std::string>>(questionBudget, [object = object_](AtspiThread::Ticket&) {
                   return roleOf(object.get());
               }).value_or(std::nullopt);
    }

    bool isSecure() override {
        // No answer: it could be a password field.
        return ask<bool>(questionBudget, [object = object_](AtspiThread::Ticket&) {
                   return isSecureObject(object.get());
               }).value_or(true);
    }

    std::optional<std::string> value() override {
        return ask<std::optional<std::string>>(questionBudget, [object = object_](AtspiThread::Ticket&) {
                   return valueOf(object.get());
               }).value_or(std::nullopt);
    }

    std::optional<TextTail> valueTail(std::size_t characters) override {
        return ask<std::optional<TextTail>>(questionBudget, [object = object_, characters](AtspiThread::Ticket&) {
                   return valueTailOf(object.get(), characters);
               }).value_or(std::nullopt);
    }

    std::optional<std::string> selectedText() override {
        return ask<std::optional<std::string>>(questionBudget, [object = object_](AtspiThread::Ticket&) {
                   return selectedTextOf(object.get());
               }).value_or(std::nullopt);
    }

    AccessibilityStatus setSelectedText(const std::string& text) override {
        return write([object = object_, text](AtspiThread::Ticket& ticket) {
            return replaceSelection(object.get(), text, ticket);
        });
    }

    AccessibilityStatus setValue(const std::string& text) override {
        return write([object = object_, text](AtspiThread::Ticket& ticket) {
            return replaceContents(object.get(), text, ticket);
        });
    }

private:
    // No answer from a write that had started changing the text is no proof that it did not.
    static AccessibilityStatus write(std::function<AccessibilityStatus(AtspiThread::Ticket&)> work) {
        auto answer = AtspiThread::shared().write<AccessibilityStatus>(std::move(work), writeBudget);
        if (answer.result) return *answer.result;
        return answer.committedWithoutAnswer ? AccessibilityStatus::unconfirmed : AccessibilityStatus::noAnswer;
    }

    SharedObject object_;
};

}  // namespace

AtspiAccessibility::AtspiAccessibility() = default;
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::isProcessTrusted() { return true; }

std::optional<std::string> AtspiAccessibility::unavailableReason() {
    auto answer = ask<std::optional<std::string>>(stateBudget, [](AtspiThread::Ticket&) {
        if (auto problem = connectLibrary()) return problem;
        return switchProblem();
    });
    if (!answer) return std::string("the accessibility service does not answer");
    return *answer;
}

std::unique_ptr<AccessibleElement> AtspiAccessibility::focusedElement() {
    auto found = ask<SharedObject>(searchWait, [](AtspiThread::Ticket&) -> SharedObject {
        Ref<AtspiAccessible> focused = findFocus(Clock::now() + searchTime);
        if (!focused) return nullptr;
        return share(std::move(focused));
    });
    if (!found || !*found) return nullptr;
    return std::make_unique<AtspiElement>(std::move(*found));
}

}  // namespace desktop
