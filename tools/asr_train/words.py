"""The closed vocabulary of the small synthesised-speech recogniser.

Ordinary dictation words, with no two that sound alike (only one of "write"/"right",
"to"/"two"/"too", "for"/"four", ...), since random word sequences give the network
nothing but the sound to tell them apart. The spoken punctuation words and the fillers
are what the text pipeline has to clean up after recognition.
"""

WORDS = """
a about after again all also always am an and another any are around as ask at away
back bad be because been before being best better big book both bring but by call came
can car care change check city class close cold come could country cup daily day days
dear did different do does dog done door down during each early easy eat email end
enough even evening every family far fast feel few file find fine first fish food for
friend from full game gave get girl give go going good got great green group had hand
happy hard has have he head help her here high him his home hope hot house how idea if
important in into is it its job just keep kind last late later learn leave left less
let letter life light like line little live long look lot love made make man many may
me meeting minute money month more morning most mother much music must my name need
never new next nice night no not note nothing now number of off office often old on once
one only open or order other our out over page paper party people person phone picture
place plan play please point problem put question quick quite rain read ready really
report rest room run said same say school second send set she short should show side
simple since small so some soon start stay still stop story street study such sure
table take talk team to tell than thank thanks that the them then there these they thing
think this those three through time today together told tomorrow tonight took town
train tree try turn under until up us use very wait walk want warm was watch water way
we well went were what when where which while white who why will window with without
woman word work world would year yes yesterday yet you young your
""".split()

# Words added after the first weights were trained: they take the ids after the first
# vocabulary, so the trained rows keep their ids. Contractions and "I" are what people say most
# when dictating; days, times and errands are what natural dictation is about. "it's" and
# "you're" sound exactly like "its" and "your": only the words around them tell them apart, so
# none of the four is drawn into random word sequences (natural sentences carry them).
ADDED = """
I I'm I've I'll I'd it's don't you're we're can't won't didn't doesn't isn't wasn't let's
that's what's there's he's she's we'll you'll they'll haven't couldn't wouldn't
hello okay sorry see sent meet remind remember forget finish review share attach cancel move
confirm arrive busy available free monday tuesday wednesday thursday friday saturday sunday
week weekend afternoon lunch dinner coffee project client document presentation appointment
doctor schedule budget update draft slides list milk bread eggs tickets station airport park
library store hotel kitchen five six seven nine ten twelve thirty o'clock yeah sounds welcome
glad working looking coming everyone everything almost part notes numbers copy right
""".split()
CONTEXT_ONLY = {"its", "it's", "your", "you're"}

PUNCTUATION = ["comma", "period", "question", "mark"]
FILLERS = ["um", "uh"]


def vocabulary():
    """Every word the recogniser knows, in id order (punctuation words and fillers last)."""
    words = sorted(set(WORDS))
    for extra in PUNCTUATION + FILLERS:
        if extra not in words:
            words.append(extra)
    return words + [word for word in ADDED if word not in words]


def first_vocabulary_size():
    """Words of the first trained weights (their ids are the first ids of vocabulary())."""
    return len(vocabulary()) - len([word for word in ADDED if word not in set(WORDS)])
