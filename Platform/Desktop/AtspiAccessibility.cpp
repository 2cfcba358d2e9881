#include "Platform/Desktop/AtspiAccessibility.hpp"

#include <atspi/atspi.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace desktop {

namespace {

// How many objects a search for the focus may visit in one window before it gives up; the
// search asks the application over the bus once or twice per object.
constexpr int searchBudget = 4000;

// Owns one GObject reference.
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

class AtspiElement : public AccessibleElement {
public:
    explicit AtspiElement(Ref<AtspiAccessible> object) : object_(std::move(object)) {}

    std::optional<std::string> role() override {
        CallError error;
        AtspiRole role = atspi_accessible_get_role(object_.get(), error.out());
        if (error.failed()) return std::nullopt;
        switch (role) {
            case ATSPI_ROLE_PASSWORD_TEXT:
                return std::string(AccessibilityRole::textField);
            case ATSPI_ROLE_TEXT:
            case ATSPI_ROLE_ENTRY:
                return std::string(hasState(object_.get(), ATSPI_STATE_MULTI_LINE) ? AccessibilityRole::textArea
                                                                                    : AccessibilityRole::textField);
            default:
                return takeString(atspi_role_get_name(role));
        }
    }

    bool isSecure() override {
        CallError error;
        AtspiRole role = atspi_accessible_get_role(object_.get(), error.out());
        // A role that cannot be read could be a password field: treat it as one.
        return error.failed() || role == ATSPI_ROLE_PASSWORD_TEXT;
    }

    std::optional<std::string> value() override {
        if (isSecure()) return std::nullopt;
        Ref<AtspiText> text(atspi_accessible_get_text_iface(object_.get()));
        if (!text) return std::nullopt;
        CallError error;
        gint count = atspi_text_get_character_count(text.get(), error.out());
        if (error.failed() || count < 0) return std::nullopt;
        auto result = takeString(atspi_text_get_text(text.get(), 0, count, error.out()));
        if (error.failed()) return std::nullopt;
        return result;
    }

    std::optional<std::string> selectedText() override {
        if (isSecure()) return std::nullopt;
        Ref<AtspiText> text(atspi_accessible_get_text_iface(object_.get()));
        if (!text) return std::nullopt;
        auto range = selection(text.get());
        if (!range) return std::nullopt;
        if (range->first == range->second) return std::string();
        CallError error;
        auto result = takeString(atspi_text_get_text(text.get(), range->first, range->second, error.out()));
        if (error.failed()) return std::nullopt;
        return result;
    }

    AccessibilityStatus setSelectedText(const std::string& inserted) override {
        if (hasState(object_.get(), ATSPI_STATE_DEFUNCT)) return AccessibilityStatus::invalidElement;
        if (!hasState(object_.get(), ATSPI_STATE_EDITABLE)) return AccessibilityStatus::notSupported;
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.get()));
        Ref<AtspiText> text(atspi_accessible_get_text_iface(object_.get()));
        if (!editable || !text) return AccessibilityStatus::notSupported;
        auto range = selection(text.get());
        if (!range) return AccessibilityStatus::failure;
        // Insert after the selection first and delete it afterwards: when the insertion fails,
        // the user's selected text is still there.
        CallError error;
        if (!atspi_editable_text_insert_text(editable.get(), range->second, inserted.c_str(),
                                             static_cast<gint>(inserted.size()), error.out()) ||
            error.failed()) {
            return AccessibilityStatus::failure;
        }
        if (range->first != range->second) {
            if (!atspi_editable_text_delete_text(editable.get(), range->first, range->second, error.out()) ||
                error.failed()) {
                return AccessibilityStatus::failure;
            }
        }
        // Leave the caret after the text, where typing would have left it.
        const glong insertedCharacters = g_utf8_strlen(inserted.c_str(), static_cast<gssize>(inserted.size()));
        atspi_text_set_caret_offset(text.get(), range->first + static_cast<gint>(insertedCharacters), error.out());
        return AccessibilityStatus::success;
    }

    AccessibilityStatus setValue(const std::string& replacement) override {
        if (hasState(object_.get(), ATSPI_STATE_DEFUNCT)) return AccessibilityStatus::invalidElement;
        if (!hasState(object_.get(), ATSPI_STATE_EDITABLE)) return AccessibilityStatus::notSupported;
        Ref<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(object_.get()));
        if (!editable) return AccessibilityStatus::notSupported;
        CallError error;
        if (!atspi_editable_text_set_text_contents(editable.get(), replacement.c_str(), error.out()) ||
            error.failed()) {
            return AccessibilityStatus::failure;
        }
        return AccessibilityStatus::success;
    }

private:
    // The first selection as character offsets, or the caret twice when nothing is selected.
    static std::optional<std::pair<gint, gint>> selection(AtspiText* text) {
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

    Ref<AtspiAccessible> object_;
};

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
// Collection. Lists and tables that manage their own descendants are not entered: they can
// hold thousands of rows, and a text field does not live inside them.
Ref<AtspiAccessible> focusedBySearch(AtspiAccessible* window) {
    std::vector<Ref<AtspiAccessible>> pending;
    pending.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(window)));
    int visited = 0;
    while (!pending.empty() && visited < searchBudget) {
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

}  // namespace

AtspiAccessibility::AtspiAccessibility() = default;
AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::connect() {
    static std::once_flag once;
    static int initResult = -1;
    std::call_once(once, [] { initResult = atspi_init(); });
    if (initResult != 0 && initResult != 1) {
        unavailableReason_ = "the accessibility bus cannot be reached";
        return false;
    }
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) {
        unavailableReason_ = "the accessibility registry has no desktop";
        return false;
    }
    // Fresh answers every time: the library's cache is refreshed by bus events that only a
    // running GLib main loop delivers.
    atspi_accessible_set_cache_mask(desktop.get(), ATSPI_CACHE_NONE);
    CallError error;
    atspi_accessible_get_child_count(desktop.get(), error.out());
    if (error.failed()) {
        unavailableReason_ = "the accessibility registry does not answer";
        return false;
    }
    unavailableReason_.clear();
    return true;
}

bool AtspiAccessibility::isProcessTrusted() {
    return connect();
}

std::optional<std::string> AtspiAccessibility::unavailableReason() {
    if (connect()) return std::nullopt;
    return unavailableReason_;
}

std::unique_ptr<AccessibleElement> AtspiAccessibility::focusedElement() {
    if (!connect()) return nullptr;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    const gint applications = childCount(desktop.get());
    const guint ownProcess = static_cast<guint>(getpid());
    for (gint a = 0; a < applications; ++a) {
        Ref<AtspiAccessible> application = childAt(desktop.get(), a);
        if (!application) continue;
        // Asking ourselves over the bus would wait for our own main thread, which is busy
        // asking.
        CallError error;
        if (atspi_accessible_get_process_id(application.get(), error.out()) == ownProcess) continue;
        const gint windows = childCount(application.get());
        for (gint w = 0; w < windows; ++w) {
            Ref<AtspiAccessible> window = childAt(application.get(), w);
            if (!window || !hasState(window.get(), ATSPI_STATE_ACTIVE)) continue;
            Ref<AtspiAccessible> focused = focusedByCollection(window.get());
            if (!focused) focused = focusedBySearch(window.get());
            if (focused) return std::make_unique<AtspiElement>(std::move(focused));
        }
    }
    return nullptr;
}

}  // namespace desktop
