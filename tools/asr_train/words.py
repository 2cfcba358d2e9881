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

PUNCTUATION = ["comma", "period", "question", "mark"]
FILLERS = ["um", "uh"]


def vocabulary():
    """Every word the recogniser knows, in id order (punctuation words and fillers last)."""
    words = sorted(set(WORDS))
    for extra in PUNCTUATION + FILLERS:
        if extra not in words:
            words.append(extra)
    return words
