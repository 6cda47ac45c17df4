/*
 * Draws the card in which the user edits custom vocabulary. The draft lives in the window state
 * across frames, while the saved text sits in the shared settings behind a mutex. Each frame
 * compares the two and parses the draft; saving is possible only when it differs and parses
 * without error. Saving applies a full settings copy with the new text, and cancelling loads the
 * saved text back into the draft. During typing, a callback holds the text to a limit counted in
 * characters, not bytes.
 */
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "ui/settings/apply.h"
#include "ui/settings/pages.h"
#include "ui/settings/widgets.h"
#include "vocabulary/correction.h"

namespace parlivo {

using namespace widgets;

namespace {

// In UTF-8 each byte of a character after its first has the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Counts the bytes that start a character: "ș" is stored as C8 99, two bytes, and counts once.
size_t scalar_count(const char *text, int bytes) {
  size_t n = 0;
  for (int i = 0; i < bytes; ++i) n += !is_continuation(text[i]);
  return n;
}

// Keeps the field within the character limit: what an edit adds beyond it is taken
// off again just before the cursor, where the edit put it. A text that was already
// longer (a settings file from elsewhere) may shrink but never grow; none of it is
// taken away by an edit somewhere else.
int limit_characters(ImGuiInputTextCallbackData *data) {
  // UserData holds the count from before the edit. With a limit of 1000, a text of 1200 may stay
  // at 1200, while a shorter one may reach 1000.
  const size_t limit = std::max(kUserVocabularyChars, *static_cast<const size_t *>(data->UserData));
  size_t count = scalar_count(data->Buf, data->BufTextLen);
  if (count <= limit) return 0;
  size_t excess = count - limit;
  int end = data->CursorPos;
  int start = end;
  // Steps back over whole characters, since removing part of one would leave invalid UTF-8. With
  // an excess of 1 after typing "ș", start moves back two bytes.
  while (excess > 0 && start > 0) {
    --start;
    while (start > 0 && is_continuation(data->Buf[start])) --start;
    --excess;
  }
  if (start < end) data->DeleteChars(start, end - start);
  if (excess > 0) {
    // Nothing left before the cursor: the surplus goes from the end.
    int cut = data->BufTextLen;
    while (excess > 0 && cut > 0) {
      --cut;
      while (cut > 0 && is_continuation(data->Buf[cut])) --cut;
      --excess;
    }
    data->DeleteChars(cut, data->BufTextLen - cut);
  }
  return 0;
}

void draw_vocabulary_revision_row(UiLanguage lang, const AppState &st,
                                  const CommandSender &commands) {
  FlowRow row;
  std::string revision = " " + std::to_string(st.vocabulary_revision);
  // The row needs the width before the text is drawn, so the same pieces are joined once just for
  // measuring.
  row.next(text_width(joined(lang, {Piece{"Shared database · revision"}, as_is(revision)}),
                      font_of(TextKind::Small)));
  text_of(TextKind::Small, lang, {Piece{"Shared database · revision"}, as_is(revision)});
  if (st.vocabulary_refreshing) {
    row.next(kMinWidgetHeight);
    spinner(kMinWidgetHeight);
  }
  row.next(button_width(localized_text(lang, "Update vocabulary")));
  if (button(lang, "Update vocabulary", !st.vocabulary_refreshing)) {
    send_window_action(commands, Action::Kind::RefreshVocabulary);
  }
}

void draw_editor(WindowState &w) {
  UiLanguage lang = w.ui_language;
  float height = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
  // Taken before the field is drawn, because the cursor then moves below it; the hint needs the
  // field's corner.
  ImVec2 origin = ImGui::GetCursorScreenPos();
  // Must be counted before the field runs, since its callback compares the edited text with this
  // number.
  size_t before = scalar_count(w.vocabulary_edit.data(), static_cast<int>(w.vocabulary_edit.size()));
  ImGui::InputTextMultiline("##vocabulary", &w.vocabulary_edit, ImVec2(-1, height),
                            ImGuiInputTextFlags_CallbackEdit, limit_characters, &before);
  note_item("vocabulary editor");
  if (w.vocabulary_edit.empty()) {
    std::string hint;
    for (const char *line : {"București", "Ștefănescu", "zol cloud → ZOLT Cloud"}) {
      if (!hint.empty()) hint += '\n';
      hint += tr(lang, line);
    }
    const ImGuiStyle &style = ImGui::GetStyle();
    // Painted over the empty field, so the examples never become part of the text.
    ImGui::GetWindowDrawList()->AddText(
        ImVec2(origin.x + style.FramePadding.x, origin.y + style.FramePadding.y),
        ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
  }
}

}  // namespace

void draw_vocabulary_section(WindowState &w, WindowHost &host, const AppState &st) {
  UiLanguage lang = w.ui_language;
  semibold_text(lang, "Custom vocabulary");
  draw_vocabulary_revision_row(lang, st, w.command_sender);
  if (!st.vocabulary_error.empty()) small_text(lang, "Using saved vocabulary. Update unavailable.");
  small_text(lang, "Updates automatically. Your entries take priority.");
  label(lang, "Your words and corrections");
  small_text(lang, "One spelling per line, or heard phrase → preferred spelling.");
  draw_editor(w);
  small_text(lang, "English + Romanian. Applied after transcription.");

  Settings copy;
  {
    // The lock covers only the copy, so parsing and applying run without holding it.
    std::lock_guard lock(w.settings->mutex);
    copy = w.settings->settings;
  }
  bool dirty = w.vocabulary_edit != copy.vocabulary;
  Result<CorrectionList> check =
      parse_vocabulary_text(w.vocabulary_edit, kUserVocabularyEntries, kUserVocabularyChars);
  if (!check) error_label(lang, check.error().message());

  if (button(lang, "Save vocabulary", dirty && check.ok())) {
    copy.vocabulary = w.vocabulary_edit;
    // A failed save leaves the draft as it is, so the user can try again. The dirty flag dates
    // from before the save, so "Cancel" still shows in this frame.
    if (apply_from(w, host, std::move(copy), "Save vocabulary")) w.ui_message.clear();
  }
  ImGui::SameLine();
  if (dirty) {
    if (button(lang, "Cancel", true, ImVec2(0, 0), "vocabulary.Cancel")) {
      std::lock_guard lock(w.settings->mutex);
      // Read again from the shared settings, because the copy may have been moved from by the save
      // above.
      w.vocabulary_edit = w.settings->settings.vocabulary;
    }
  } else {
    ImGui::AlignTextToFramePadding();
    small_text(lang, "Saved");
  }
  draw_save_problem(w, "Save vocabulary");
}

}  // namespace parlivo
