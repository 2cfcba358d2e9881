"""Natural dictation sentences over the closed vocabulary: requests, thanks, questions, times,
places and lists spoken with "comma", ended the way people dictate ("period", "question mark",
"new line" or nothing), with the fillers "um" and "uh" here and there.

    sentence(rng) -> list of words
"""
import words as vocab

DAYS = "monday tuesday wednesday thursday friday saturday sunday".split()
NUMBERS = "one three five six seven nine ten twelve".split()
WHEN = ["today", "tomorrow", "tonight", "this morning", "this afternoon", "this evening", "this week",
        "next week", "on monday", "on tuesday", "on wednesday", "on thursday", "on friday", "on the weekend",
        "later today", "after lunch", "before dinner", "tomorrow morning", "next month", "soon"]
PLACES = ["the office", "home", "the station", "the airport", "the park", "the library", "the store",
          "the hotel", "the kitchen", "school", "the city", "town", "the meeting", "the doctor"]
THINGS = ["the report", "the email", "the document", "the presentation", "the slides", "the budget",
          "the draft", "the list", "the file", "the letter", "the tickets", "the schedule", "the update",
          "the book", "the picture", "the paper", "the note", "the numbers", "my notes", "your report",
          "your email", "our plan", "the project", "a copy", "a short note", "a new file", "a picture"]
PEOPLE = ["the team", "the client", "my mother", "my friend", "the doctor", "everyone", "the group",
          "the class", "the family", "the people in the office", "them", "him", "her", "us"]
GROCERIES = ["milk", "bread", "eggs", "coffee", "fish", "water", "a cup", "some food", "a book", "paper"]
FEELINGS = ["happy", "glad", "sorry", "busy", "ready", "free", "available", "late", "sure", "fine"]
ADJECTIVES = ["good", "great", "nice", "important", "ready", "simple", "easy", "different", "late", "early",
              "quick", "warm", "cold", "fine", "better", "done"]
VERBS = ["send", "check", "review", "finish", "share", "read", "attach", "update", "bring", "open",
         "change", "find", "move", "confirm", "cancel", "look at", "call about"]


def _time(rng):
    choice = rng.random()
    if choice < 0.4:
        return ["at", rng.choice(NUMBERS)] + (["thirty"] if rng.random() < 0.3 else ["o'clock"] if rng.random() < 0.4 else [])
    if choice < 0.7:
        return rng.choice(WHEN).split()
    return ["on", rng.choice(DAYS)] + (["at", rng.choice(NUMBERS)] if rng.random() < 0.4 else [])


def _list(rng, items):
    picked = rng.sample(items, rng.randint(2, 4))
    out = []
    for index, item in enumerate(picked):
        if index == len(picked) - 1:
            out += ["and"] + item.split()
        else:
            out += item.split() + (["comma"] if index < len(picked) - 2 or rng.random() < 0.5 else [])
    return out


def _words(text):
    return text.split()


def _clause(rng):
    """One natural clause and whether it is a question."""
    r = rng.randint(0, 33)
    thing, person, place, when = rng.choice(THINGS), rng.choice(PEOPLE), rng.choice(PLACES), _time(rng)
    verb = rng.choice(VERBS)
    if r == 0:
        return _words("please %s %s" % (verb, thing)) + when, False
    if r == 1:
        return _words("can you %s %s" % (verb, thing)) + (when if rng.random() < 0.5 else []), True
    if r == 2:
        return _words("thank you for %s" % rng.choice(["the help", "your help", "the email", "the update", "the book",
                                                        "coming", "the call", "the report", "the time", "lunch"])), False
    if r == 3:
        return _words("thanks so much for %s" % rng.choice(THINGS + ["everything", "the help", "your time"])), False
    if r == 4:
        return _words("I'm %s" % rng.choice(["going to %s" % place, "at %s" % place, rng.choice(FEELINGS),
                                             "working on %s" % thing, "not sure about %s" % thing,
                                             "looking at %s" % thing, "on my way"])), False
    if r == 5:
        return _words("I'll %s %s" % (verb, thing)) + when, False
    if r == 6:
        return _words("I don't %s" % rng.choice(["think so", "have the file", "have time " + " ".join(when),
                                                 "want to be late", "like it", "need it", "remember the name"])), False
    if r == 7:
        return _words("it's %s" % rng.choice(ADJECTIVES + ["on the table", "in the office", "at %s" % place,
                                                           "a good idea", "not ready yet", "time to go"])), False
    if r == 8:
        return _words("the %s and its %s" % (rng.choice(["city", "house", "team", "school", "group", "car"]),
                                             rng.choice(["people", "name", "door", "plan", "street", "office"]))), False
    if r == 9:
        return _words("you're %s" % rng.choice(["welcome", "right", "late", "the best", "going to like it",
                                                "on the list", "very kind", "in the group"])), False
    if r == 10:
        return _words("is %s in %s" % (rng.choice(["your", "the"]) + " " + rng.choice(["car", "book", "phone",
                                                                                       "file", "dog", "cup"]),
                                       place)), True
    if r == 11:
        return _words("we're %s" % rng.choice(["meeting %s" % " ".join(when), "going to %s" % place, "almost done",
                                               "ready when you are", "still working on %s" % thing,
                                               "looking for %s" % rng.choice(PEOPLE)])), False
    if r == 12:
        return _words("don't forget %s" % rng.choice(["to %s %s" % (verb, thing), "the meeting", "your phone",
                                                      "the tickets", "to call %s" % person])), False
    if r == 13:
        return _words("let's meet at %s" % place) + when, False
    if r == 14:
        return _words("what time is the %s" % rng.choice(["meeting", "appointment", "train", "dinner", "lunch",
                                                          "party", "class", "game"])), True
    if r == 15:
        return _words("where is %s" % rng.choice(THINGS + PLACES)), True
    if r == 16:
        return _words("did you %s %s" % (verb, thing)), True
    if r == 17:
        return _words("do you want to %s" % rng.choice(["meet %s" % " ".join(when), "come with us", "eat at home",
                                                       "go to %s" % place, "call %s" % person, "watch the game"])), True
    if r == 18:
        return _words("I need to %s %s" % (verb, thing)) + (when if rng.random() < 0.5 else []), False
    if r == 19:
        return _words("I have a %s" % rng.choice(["meeting", "question", "call", "appointment", "class",
                                                  "new idea", "problem", "short note"])) + when, False
    if r == 20:
        return _words("please get") + _list(rng, GROCERIES), False
    if r == 21:
        return _words("we need") + _list(rng, GROCERIES + ["a new table", "a big room", "more time"]), False
    if r == 22:
        return _words("send %s to" % thing) + _list(rng, ["the team", "the client", "my mother", "my friend",
                                                           "the doctor", "the group"]), False
    if r == 23:
        return _words("the meeting is") + _time(rng) + (_words("at %s" % place) if rng.random() < 0.5 else []), False
    if r == 24:
        return _words("I can't %s" % rng.choice(["come " + " ".join(when), "find %s" % thing, "open the file",
                                                 "make it " + " ".join(when), "see the page"])), False
    if r == 25:
        return _words("that's %s" % rng.choice(["a good idea", "fine with me", "great", "right", "not what I said",
                                                "the best part", "very nice"])), False
    if r == 26:
        return _words("there's %s" % rng.choice(["a problem with %s" % thing, "a meeting " + " ".join(when),
                                                 "no time", "nothing in the room", "a new email"])), False
    if r == 27:
        return _words("I think %s" % rng.choice(["it's fine", "we're ready", "you're right", "I'll be late",
                                                 "she's at %s" % place, "he's busy", "that's it"])), False
    if r == 28:
        return _words("could you %s %s" % (verb, thing)) + (when if rng.random() < 0.5 else []), True
    if r == 29:
        return _words("hello %s" % rng.choice(["everyone", "dear friend", "team", "there", "again"])), False
    if r == 30:
        return _words("I've %s" % rng.choice(["sent %s" % thing, "been busy", "done it", "told %s" % person,
                                              "read %s" % thing, "got your email"])), False
    if r == 31:
        return _words("we'll %s" % rng.choice(["see", "talk %s" % " ".join(when), "meet at %s" % place,
                                               "be there at %s" % rng.choice(NUMBERS), "call you back"])), False
    if r == 32:
        return _words("I didn't %s" % rng.choice(["see the email", "get %s" % thing, "have time",
                                                  "find your book"])), False
    return _words("how %s" % rng.choice(["was your day", "is the project", "are you", "about %s" % " ".join(when),
                                         "long is the train", "much is it", "was the meeting"])), True


def sentence(rng):
    """One natural dictated sentence: a clause (sometimes two joined by "comma" or "and")."""
    out, question = _clause(rng)
    if rng.random() < 0.2:
        more, second_question = _clause(rng)
        out += (["comma"] if rng.random() < 0.6 else ["and"]) + more
        question = second_question
    if rng.random() < 0.12:
        out.insert(rng.randint(1, len(out) - 1), rng.choice(vocab.FILLERS))
    if rng.random() < 0.08:
        out.insert(0, rng.choice(vocab.FILLERS))
    if rng.random() < 0.1:
        out.insert(0, rng.choice(["okay", "yeah", "so", "well", "hello"]))
    ending = rng.random()
    if question and ending < 0.8:
        out += ["question", "mark"]
    elif not question and ending < 0.65:
        out.append("period")
    elif ending < 0.75:
        out += ["new", "line"]
    return out


def _check():
    known = set(vocab.vocabulary())
    import random
    rng = random.Random(0)
    for _ in range(3000):
        for word in sentence(rng):
            if word not in known:
                raise ValueError("natural sentence word outside the vocabulary: " + word)


_check()
