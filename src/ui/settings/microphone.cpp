/*
 * Draws the microphone controls: pop-ups for the device and its channel, a refresh button, two
 * checkboxes and the slider for the time after key release. They write to the caller's copy of the
 * settings and set `changed`, which is never reset here; saving is left to the caller. The devices
 * come from the application state, and the refresh button only sends a command.
 */
#include <imgui.h>

#include <algorithm>
#include <string>

#include "ui/settings/pages.h"
#include "ui/settings/widgets.h"

namespace parlivo {

using namespace widgets;

namespace {

// With an id, finds the device that has it; without one, the device marked as default. Null when
// nothing in the list matches. The pointer leads into `list`, so it is good only as long as the
// list is unchanged.
const MicrophoneInfo *find_device(const std::vector<MicrophoneInfo> &list,
                                  const std::optional<std::string> &id) {
  for (const MicrophoneInfo &m : list) {
    if (id ? m.id == *id : m.is_default) return &m;
  }
  return nullptr;
}

// A pop-up entry, noted under `name` for tests.
bool choice(const std::string &shown, const std::string &id, bool selected,
            const std::string &name) {
  // ImGui does not display what follows "##" but uses it for the item's identity, so two devices
  // with the same name remain separate entries.
  bool clicked = ImGui::Selectable((shown + "##" + id).c_str(), selected);
  note_item(name);
  return clicked;
}

void draw_device_choices(UiLanguage lang, const AppState &st, Settings &edited, bool &changed) {
  // choice has to come first in the condition because it also draws the entry. The second test
  // ignores a click on the entry already chosen, which would otherwise cause a needless save.
  if (choice(std::string(tr(lang, "System default")), "default", !edited.microphone,
             "microphone:default") &&
      edited.microphone) {
    edited.microphone.reset();
    edited.input_channel.reset();
    changed = true;
  }
  for (const MicrophoneInfo &m : st.microphones) {
    note_as_is(m.name);
    bool selected = edited.microphone == m.id;
    if (choice(m.name, m.id, selected, "microphone:" + m.id) && !selected) {
      edited.microphone = m.id;
      // A channel picked for the previous device may not exist on this one, so the choice returns
      // to all channels.
      edited.input_channel.reset();
      changed = true;
    }
  }
}

// Channels are stored from 0 and shown from 1, so index 0 reads "Channel 1".
std::string channel_text(UiLanguage lang, uint16_t index) {
  return std::string(tr(lang, "Channel")) + " " + std::to_string(index + 1);
}

void draw_channel_choices(UiLanguage lang, uint16_t channels, Settings &edited, bool &changed) {
  if (choice(std::string(tr(lang, "All channels")), "all", !edited.input_channel, "channel:all") &&
      edited.input_channel) {
    edited.input_channel.reset();
    changed = true;
  }
  for (uint16_t c = 0; c < channels; ++c) {
    bool selected = edited.input_channel == c;
    if (choice(channel_text(lang, c), std::to_string(c), selected,
               "channel:" + std::to_string(c + 1)) &&
        !selected) {
      edited.input_channel = c;
      changed = true;
    }
  }
}

}  // namespace

void draw_microphone_section(UiLanguage lang, const AppState &st, bool enabled, Settings &edited,
                             bool &changed, const CommandSender &commands) {
  ImGui::BeginDisabled(!enabled);
  semibold_text(lang, "Microphone");

  const MicrophoneInfo *device = find_device(st.microphones, edited.microphone);
  std::string device_text;
  if (!edited.microphone) {
    device_text = tr(lang, "System default");
  } else if (device != nullptr) {
    device_text = device->name;
    note_as_is(device_text);
  } else {
    // The chosen id stays in the settings although the list lacks it, so the name returns once the
    // device is listed again.
    device_text = tr(lang, "Unavailable");
  }
  ImGui::SetNextItemWidth(-1);
  bool open = ImGui::BeginCombo("##microphone", device_text.c_str());
  note_item("microphone");
  if (open) {
    draw_device_choices(lang, st, edited, changed);
    ImGui::EndCombo();
  }

  // An unknown device offers a single channel. A stored index of 3 would still be shown as
  // "Channel 4" on the closed pop-up.
  uint16_t channels = device != nullptr ? device->channels : 1;
  std::string channel_shown = edited.input_channel ? channel_text(lang, *edited.input_channel)
                                                   : std::string(tr(lang, "All channels"));
  ImGui::SetNextItemWidth(-1);
  open = ImGui::BeginCombo("##channel", channel_shown.c_str());
  note_item("channel");
  if (open) {
    draw_channel_choices(lang, channels, edited, changed);
    ImGui::EndCombo();
  }

  if (button(lang, "Refresh microphones", enabled)) {
    send_window_action(commands, Action::Kind::ListMicrophones);
  }
  // Unlike ||, the |= operator always evaluates its right side, so the checkbox is drawn even when
  // `changed` is already true.
  changed |= checkbox(lang, "Automatic noise reduction", &edited.noise_suppression, enabled);
  small_text(lang, "Runs locally before transcription. Original audio is kept.");
  changed |= checkbox(lang, "Filter non-speech audio", &edited.filter_speech, enabled);

  int tail = edited.release_tail_seconds;
  std::string slider_id = label_id(lang, "Seconds after key release");
  // Leaves room for the label to the right of the slider. With 500 available, a spacing of 4 and a
  // label of 180, the slider gets 316; it never gets less than 120.
  float slider_width =
      std::max(120.0f, ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ItemInnerSpacing.x -
                           text_width(localized_text(lang, "Seconds after key release")));
  ImGui::SetNextItemWidth(slider_width);
  ImVec2 slider_origin = ImGui::GetCursorScreenPos();
  if (ImGui::SliderInt(slider_id.c_str(), &tail, 0, 5, "%d", ImGuiSliderFlags_AlwaysClamp)) {
    tail = std::clamp(tail, 0, 5);
    if (tail != edited.release_tail_seconds) {
      edited.release_tail_seconds = static_cast<uint8_t>(tail);
      changed = true;
    }
  }
  // The right edge is computed from the width because ImGui's item rectangle also takes in the
  // label.
  note_rect("tail slider", slider_origin,
            ImVec2(slider_origin.x + slider_width, ImGui::GetItemRectMax().y));
  small_text(lang, "0 stops immediately. Press again to keep recording.");
  ImGui::EndDisabled();
}

}  // namespace parlivo
