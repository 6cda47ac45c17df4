/*
 * Chooses the interface language and translates interface texts by looking up the English wording.
 * Detection takes the platform's list of preferred names, cuts each down to a two-letter tag, and
 * stops at the first one that is Romanian or English. Lookup then compares the English text byte
 * for byte with a constant table and falls back to the text it was given, so an untranslated text
 * still appears, in English. Nothing here changes after start-up, so the functions share no state
 * that needs a lock.
 */
#include "texts/texts.h"

#include <array>

#include "platform/system.h"

namespace parlivo {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The English text is the key, so changing its wording in a caller without changing it here
// silently turns the translation off. Punctuation counts: "Transcribing" and "Transcribing…" are
// separate rows. The order of rows does not matter to the lookup, though with a repeated key the
// first row would win. The size is written out: more rows than it allows do not compile, while
// fewer would leave pairs of empty texts at the end, so change it together with the rows. The
// views point at string literals, which last as long as the program.
constexpr std::array<Pair, 149> kTable = {{
    {"0 stops immediately. Press again to keep recording.",
     "0 oprește imediat. Apasă din nou pentru a continua înregistrarea."},
    {"All channels", "Toate canalele"},
    {"Allow microphone", "Permite microfonul"},
    {"Allow the copy running from:", "Permite copia care rulează din:"},
    {"Allow typing", "Permite tastarea"},
    {"Allowed", "Permis"},
    {"Allows Parlivo to type in other apps. macOS manages this under Accessibility.",
     "Permite tastarea în alte aplicații. Accesul se acordă din Accesibilitate în macOS."},
    {"Already allowed?", "Ai permis deja?"},
    {"Audio interruptions reported:", "Întreruperi audio raportate:"},
    {"Automatic noise reduction", "Reducere automată a zgomotului"},
    {"Before vocabulary corrections", "Înainte de corecturile de vocabular"},
    {"București", "București"},
    {"Cancel", "Anulează"},
    {"Cancel recording", "Anulează înregistrarea"},
    {"Cannot find the autostart folder", "Dosarul de pornire automată nu poate fi găsit"},
    {"Cannot open the sound settings", "Setările de sunet nu pot fi deschise"},
    {"Cannot register shortcut", "Scurtătura nu poate fi înregistrată"},
    {"Cannot remove the start-at-login entry",
     "Intrarea de pornire la autentificare nu poate fi ștearsă"},
    {"Cannot write the start-at-login entry",
     "Intrarea de pornire la autentificare nu poate fi scrisă"},
    {"Change", "Schimbă"},
    {"Channel", "Canal"},
    {"Check again", "Verifică din nou"},
    {"Check again, or restart to refresh macOS access.",
     "Verifică din nou sau repornește pentru a reîmprospăta accesul în macOS."},
    {"Check for updates", "Caută actualizări"},
    {"Check that the microphone is connected, switched on and not muted.",
     "Verifică dacă microfonul este conectat, pornit și nu este dezactivat."},
    {"Checking for updates…", "Se caută actualizări…"},
    {"Choose Voice Isolation in macOS. Availability depends on the audio device.",
     "Alege Izolarea vocii în macOS. Disponibilitatea depinde de dispozitivul audio."},
    {"Cleared when you quit.", "Se șterge când închizi aplicația."},
    {"Clipping: lower microphone gain.", "Saturație: micșorează amplificarea microfonului."},
    {"Compare audio processing", "Compară procesarea audio"},
    {"Compare speech filtering", "Compară filtrarea vorbirii"},
    {"Comparing…", "Se compară…"},
    {"Comparison complete", "Comparație încheiată"},
    {"Complete setup before changing the shortcut",
     "Finalizează configurarea înainte de a schimba scurtătura"},
    {"Conflicting corrections for the same phrase",
     "Corecturi contradictorii pentru aceeași expresie"},
    {"Copy", "Copiază"},
    {"Custom vocabulary", "Vocabular personalizat"},
    {"Details", "Detalii"},
    {"Dictation shortcut", "Scurtătură pentru dictare"},
    {"Download failed", "Descărcarea a eșuat"},
    {"downloaded · restart to install", "descărcată · repornește pentru instalare"},
    {"Downloading", "Se descarcă"},
    {"Downloading…", "Se descarcă…"},
    {"English", "Engleză"},
    {"English + Romanian · Automatic", "Engleză + română · Automat"},
    {"English + Romanian. Applied after transcription.",
     "Engleză + română. Se aplică după transcriere."},
    {"Enter both sides of each correction", "Completează ambele părți ale fiecărei corecturi"},
    {"Filter non-speech audio", "Filtrează sunetele care nu sunt vorbire"},
    {"Filtered audio", "Audio filtrat"},
    {"Finishing recording…", "Se încheie înregistrarea…"},
    {"Hold to speak. Release to type.", "Ține apăsat ca să vorbești. Eliberează ca să scrii."},
    {"Invalid application path", "Calea aplicației nu este validă"},
    {"Keep each word or phrase under 101 characters",
     "Folosește cel mult 100 de caractere pentru fiecare formă"},
    {"Language is detected from your voice.", "Limba este detectată din vocea ta."},
    {"Latest recording", "Ultima înregistrare"},
    {"Listening", "Se ascultă"},
    {"Listening…", "Se ascultă…"},
    {"Loading", "Se încarcă"},
    {"Log", "Jurnal"},
    {"May send a message or submit a form.", "Poate trimite un mesaj sau un formular."},
    {"Mic Modes…", "Moduri microfon…"},
    {"Microphone", "Microfon"},
    {"Microphone did not provide audio", "Microfonul nu a furnizat sunet"},
    {"Needs attention", "Este necesară o verificare"},
    {"No recording yet.", "Nicio înregistrare încă."},
    {"No sound settings program is installed.",
     "Nu este instalat niciun program pentru setările de sunet."},
    {"No transcription.", "Nicio transcriere."},
    {"One spelling per line, or heard phrase → preferred spelling.",
     "O formă pe rând sau expresie auzită → forma dorită."},
    {"Original audio", "Audio original"},
    {"Parlivo settings", "Setări Parlivo"},
    {"Permission changes are checked automatically.",
     "Modificările permisiunilor sunt verificate automat."},
    {"Play", "Redă"},
    {"Play filtered audio", "Redă audio filtrat"},
    {"Play processed audio", "Redă audio procesat"},
    {"Playback unavailable", "Redarea nu este disponibilă"},
    {"Preparing", "Se pregătește"},
    {"Preparing…", "Se pregătește…"},
    {"Press a shortcut. Esc cancels.", "Apasă o scurtătură. Esc anulează."},
    {"Press Enter after typing", "Apasă Enter după scriere"},
    {"Press once to record; press again to type.",
     "Apasă o dată pentru a înregistra; apasă din nou pentru a scrie."},
    {"Processed audio", "Audio procesat"},
    {"Quiet audio: move closer to the microphone.", "Sunet slab: apropie-te de microfon."},
    {"Quit", "Închide"},
    {"Quit Parlivo", "Închide Parlivo"},
    {"Ready", "Gata"},
    {"Record test", "Înregistrează un test"},
    {"Records your voice during dictation.", "Înregistrează vocea ta în timpul dictării."},
    {"Refresh microphones", "Reîmprospătează microfoanele"},
    {"Release all keys to save. Esc cancels.",
     "Eliberează toate tastele pentru a salva. Esc anulează."},
    {"Restart Parlivo", "Repornește Parlivo"},
    {"Restart to update", "Repornește pentru actualizare"},
    {"Retry", "Reîncearcă"},
    {"Romanian", "Română"},
    {"Runs locally before transcription. Original audio is kept.",
     "Rulează local înainte de transcriere. Sunetul original se păstrează."},
    {"Save vocabulary", "Salvează vocabularul"},
    {"Saved", "Salvat"},
    {"seconds", "secunde"},
    {"Seconds after key release", "Secunde după eliberarea tastei"},
    {"Selected audio channel is unavailable", "Canalul audio ales nu este disponibil"},
    {"Selected microphone is unavailable", "Microfonul ales nu este disponibil"},
    {"Set up Parlivo", "Configurează Parlivo"},
    {"Settings", "Setări"},
    {"Setup", "Configurare"},
    {"Shared database · revision", "Bază comună · versiunea"},
    {"Show menu bar icon", "Arată pictograma în bara de meniu"},
    {"Show system tray icon", "Arată pictograma în zona de notificare"},
    {"Speak for at least half a second so the language can be detected",
     "Vorbește cel puțin o jumătate de secundă ca limba să poată fi detectată"},
    {"Speech files", "Fișiere de vorbire"},
    {"Start / stop dictation", "Pornește / oprește dictarea"},
    {"Start and end each source phrase with a letter or number (up to 10 words)",
     "Începe și termină fiecare expresie sursă cu o literă sau o cifră (cel mult 10 cuvinte)"},
    {"Start at login", "Pornește la autentificare"},
    {"Start dictation", "Pornește dictarea"},
    {"Start talking", "Începe să vorbești"},
    {"Starting microphone…", "Se pornește microfonul…"},
    {"Stop", "Oprește"},
    {"Stop & type", "Oprește și scrie"},
    {"System default", "Implicit în sistem"},
    {"Test", "Test"},
    {"Test complete", "Test încheiat"},
    {"Test recordings stay here. Nothing is typed into other apps.",
     "Înregistrările de test rămân aici. Nu se scrie nimic în alte aplicații."},
    {"This build cannot download the speech files",
     "Această versiune nu poate descărca fișierele de vorbire"},
    {"This shortcut is reserved. Choose another combination.",
     "Această scurtătură este rezervată. Alege altă combinație."},
    {"Transcribe", "Transcrie"},
    {"Transcribing", "Se transcrie"},
    {"Transcribing…", "Se transcrie…"},
    {"Transcription", "Transcriere"},
    {"Typing access", "Acces la tastare"},
    {"Unavailable", "Indisponibil"},
    {"Update failed", "Actualizarea a eșuat"},
    {"Update vocabulary", "Actualizează vocabularul"},
    {"Updates", "Actualizări"},
    {"Updates automatically. Your entries take priority.",
     "Se actualizează automat. Intrările tale au prioritate."},
    {"Use at most 100 vocabulary entries", "Folosește cel mult 100 de intrări"},
    {"Use Control, Option/Alt, or Command with a key.",
     "Folosește Control, Option/Alt sau Command împreună cu o tastă."},
    {"Use one arrow per correction", "Folosește o singură săgeată pentru fiecare corectură"},
    {"Using saved vocabulary. Update unavailable.",
     "Se folosește vocabularul salvat. Actualizarea nu este disponibilă."},
    {"Version", "Versiunea"},
    {"Vocabulary cannot contain control characters",
     "Vocabularul nu poate conține caractere de control"},
    {"Vocabulary is too long", "Vocabularul este prea lung"},
    {"Voice Isolation: active", "Izolarea vocii: activă"},
    {"Voice Isolation: not selected", "Izolarea vocii: neselectată"},
    {"Voice Isolation: selected", "Izolarea vocii: selectată"},
    {"Voice Isolation: selected, not active", "Izolarea vocii: selectată, inactivă"},
    {"Your vocabulary was not applied", "Vocabularul tău nu a fost aplicat"},
    {"Your words and corrections", "Cuvintele și corecturile tale"},
    {"You’re up to date", "Aplicația este la zi"},
    {"zol cloud → ZOLT Cloud", "zol cloud → ZOLT Cloud"},
    {"Ștefănescu", "Ștefănescu"},
    {" · uncertain", " · incert"},
}};

// Unlike std::isspace, this does not depend on the C locale and accepts a negative char, which a
// byte of a non-ASCII name can be where char is signed.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Works on one byte and leaves anything outside A to Z alone, so bytes of UTF-8 characters pass
// through unchanged. The locale plays no part, which matters for tags: 'I' becomes 'i' under a
// Turkish locale too.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The primary subtag of a language name, or an empty view when it is not two bytes.
std::string_view primary_subtag(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  // Without a separator, find_first_of gives npos and substr takes the whole name, so plain "ro"
  // works like "ro_RO.UTF-8", where the cut falls at 2. "C" and "eng" come out with one and three
  // bytes and are turned into an empty view, which matches no language. The result views the
  // caller's string and must not outlive it.
  size_t end = name.find_first_of("-_.@");
  std::string_view tag = name.substr(0, end);
  return tag.size() == 2 ? tag : std::string_view();
}

// The array type admits only two-letter literals with their terminator; a longer code does not
// compile. Only the tag is folded to lower case, so `code` must be given in lower case. The size
// test comes first because primary_subtag can return an empty view, whose bytes must not be read.
bool subtag_is(std::string_view tag, const char (&code)[3]) {
  return tag.size() == 2 && ascii_lower(tag[0]) == code[0] && ascii_lower(tag[1]) == code[1];
}

}  // namespace

// Order is preference: for "de_DE", "ro_RO", "en_US" the German name is passed over and Romanian
// wins before English is looked at. An empty list gives English.
UiLanguage ui_language_from(std::span<const std::string> preferred) {
  for (const std::string &name : preferred) {
    std::string_view tag = primary_subtag(name);
    if (subtag_is(tag, "ro")) return UiLanguage::Romanian;
    if (subtag_is(tag, "en")) return UiLanguage::English;
  }
  return UiLanguage::English;
}

// The platform:: prefix is needed: without it the function would call itself.
std::vector<std::string> preferred_ui_languages() { return platform::preferred_ui_languages(); }

// The temporary list lives until the end of the full expression, long enough for the span that
// views it, and the result is a plain value that refers to nothing in it.
UiLanguage detect_ui_language() { return ui_language_from(preferred_ui_languages()); }

// When nothing matches, the result views the caller's own bytes, so the argument's storage must
// stay alive as long as the result is used. The view also carries no promise of a terminating
// zero; callers that need a C string copy it into a std::string first.
std::string_view localized_text(UiLanguage language, std::string_view english) {
  if (language != UiLanguage::Romanian) return english;
  // A linear search over the whole text: "Cancel" gives "Anulează", while "cancel" finds nothing.
  for (const Pair &pair : kTable) {
    if (pair.first == english) return pair.second;
  }
  // Texts put together at run time end up here. "Your vocabulary was not applied" has a row, but
  // the same words followed by a colon and a reason do not match it and stay English.
  return english;
}

// The span refers to the constant table itself, so it stays valid for the whole run and costs no
// copy.
std::span<const std::pair<std::string_view, std::string_view>> text_table() { return kTable; }

}  // namespace parlivo
