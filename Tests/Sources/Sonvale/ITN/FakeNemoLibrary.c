/* A small stand-in for the native normalisation library, built as a loadable module for
 * the tests. It rewrites a few spoken words, keeps custom rules, counts the texts it hands
 * out and frees, and records which entry point served the last call.
 *
 * Built three times: in full; with FAKE_NEMO_REQUIRED_ONLY, which exports only the three
 * functions every normaliser needs; and with FAKE_NEMO_NO_VERSION, which lacks one of them. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

struct Rule {
    char* spoken;
    char* written;
};

static struct Rule rules[64];
static uint32_t ruleTotal = 0;
static int outstanding = 0;
static char lastCall[64] = "";

static const char* builtIn(const char* word, size_t length) {
    static const char* const table[][2] = {{"one", "1"},     {"two", "2"},     {"five", "5"},
                                           {"percent", "%"}, {"dollars", "$"}, {"dot", "."},
                                           /* an answer cut inside a character */
                                           {"cafe", "caf\xc3"}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
        if (strlen(table[i][0]) == length && strncmp(table[i][0], word, length) == 0) return table[i][1];
    }
    for (uint32_t i = 0; i < ruleTotal; ++i) {
        if (strlen(rules[i].spoken) == length && strncmp(rules[i].spoken, word, length) == 0) return rules[i].written;
    }
    return NULL;
}

/* Rewrites space-separated words; everything else (spacing included) is copied as it is.
 * A text containing "<null>" gets no answer, as a library that cannot normalise it. */
static char* rewrite(const char* text, const char* prefix) {
    if (strstr(text, "<null>") != NULL) return NULL;
    size_t capacity = strlen(prefix) + strlen(text) * 8 + 1;
    char* out = malloc(capacity);
    size_t used = 0;
    used += (size_t)snprintf(out, capacity, "%s", prefix);
    const char* p = text;
    while (*p != '\0') {
        if (*p == ' ') {
            out[used++] = *p++;
            continue;
        }
        const char* start = p;
        while (*p != '\0' && *p != ' ') ++p;
        const size_t length = (size_t)(p - start);
        const char* replacement = builtIn(start, length);
        if (replacement != NULL) {
            memcpy(out + used, replacement, strlen(replacement));
            used += strlen(replacement);
        } else {
            memcpy(out + used, start, length);
            used += length;
        }
    }
    out[used] = '\0';
    ++outstanding;
    return out;
}

EXPORT char* nemo_normalize(const char* text) {
    snprintf(lastCall, sizeof lastCall, "normalize");
    return rewrite(text, "");
}

EXPORT void nemo_free_string(char* text) {
    if (text == NULL) return;
    --outstanding;
    free(text);
}

#if defined(FAKE_NEMO_REQUIRED_ONLY)
/* A version text cut inside a character. */
EXPORT const char* nemo_version(void) { return "fake-nemo caf\xc3"; }
#elif !defined(FAKE_NEMO_NO_VERSION)
EXPORT const char* nemo_version(void) { return "fake-nemo 1.2.3"; }
#endif

/* Not part of the interface: what the tests read back. */
EXPORT int fake_nemo_outstanding(void) { return outstanding; }
EXPORT const char* fake_nemo_last_call(void) { return lastCall; }

#ifndef FAKE_NEMO_REQUIRED_ONLY

EXPORT char* nemo_normalize_sentence(const char* text) {
    snprintf(lastCall, sizeof lastCall, "sentence");
    return rewrite(text, "[s] ");
}

EXPORT char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t maxSpan) {
    snprintf(lastCall, sizeof lastCall, "span %u", maxSpan);
    return rewrite(text, "[span] ");
}

EXPORT void nemo_add_rule(const char* spoken, const char* written) {
    if (ruleTotal == sizeof rules / sizeof rules[0]) return;
    rules[ruleTotal].spoken = strdup(spoken);
    rules[ruleTotal].written = strdup(written);
    ++ruleTotal;
}

EXPORT int32_t nemo_remove_rule(const char* spoken) {
    for (uint32_t i = 0; i < ruleTotal; ++i) {
        if (strcmp(rules[i].spoken, spoken) == 0) {
            free(rules[i].spoken);
            free(rules[i].written);
            rules[i] = rules[--ruleTotal];
            return 1;
        }
    }
    return 0;
}

EXPORT void nemo_clear_rules(void) {
    while (ruleTotal > 0) {
        --ruleTotal;
        free(rules[ruleTotal].spoken);
        free(rules[ruleTotal].written);
    }
}

EXPORT uint32_t nemo_rule_count(void) { return ruleTotal; }

#endif
