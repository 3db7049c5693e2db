#include "client/user_language.h"

#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace vocanta::client {
namespace {

// The service's messages, as it writes them, with their English.
const std::unordered_map<std::string_view, std::string_view>& table() {
  static const std::unordered_map<std::string_view, std::string_view> messages = {
      {"Mac 无法解码此音频，请转换为 WAV 或 M4A 后重试。",
       "This audio cannot be decoded; convert it to WAV or M4A and try again."},
      {"Mac 无法读取此文件，请改用 WAV、MP3 或 M4A。",
       "This file cannot be read; use WAV, MP3 or M4A instead."},
      {"不支持此笔记操作。", "This note operation is not supported."},
      {"不支持这个视频平台，请使用音视频直链或文件。",
       "This video platform is not supported; use a direct media link or a file."},
      {"媒体准备未完成，请检查链接后重试。",
       "The media could not be prepared; check the link and try again."},
      {"媒体准备超时，请稍后重试。", "Preparing the media timed out; try again later."},
      {"媒体文件超过 1 GB 上限。", "The media file is larger than the 1 GB limit."},
      {"媒体文件超过大小上限。", "The media file is larger than the limit."},
      {"媒体无有效音轨或超过 2 小时上限。",
       "The media has no usable audio track, or is longer than 2 hours."},
      {"媒体时长无效。", "The media's length is not valid."},
      {"媒体来源拒绝访问或链接已失效。",
       "The media source refused access, or the link has expired."},
      {"媒体来源返回了空文件。", "The media source returned an empty file."},
      {"媒体来源返回的信息过多，请改用文件。",
       "The media source returned too much information; use a file instead."},
      {"媒体没有音轨。", "The media has no audio track."},
      {"媒体链接已失效。", "The media link has expired."},
      {"媒体链接跳转过多。", "The media link redirects too many times."},
      {"封面无效。", "The cover image is not valid."},
      {"封面格式无效。", "The cover image's format is not valid."},
      {"已存在同名文件夹。", "A folder of that name exists already."},
      {"已有本地转录正在进行，请稍后重试。",
       "Another local transcription is running; try again later."},
      {"录音分段尚未传输完成，原始内容仍在浏览器中。",
       "The recording's parts have not all been uploaded yet."},
      {"找不到这个文件夹。", "This folder cannot be found."},
      {"找不到这份笔记。", "This note cannot be found."},
      {"无法生成本机视频封面。", "No cover image could be made from the video."},
      {"无法解析媒体地址。", "The media address cannot be resolved."},
      {"无法连接这个媒体来源，请检查链接。", "The media source cannot be reached; check the link."},
      {"旧笔记格式无效。", "The old note's format is not valid."},
      {"旧笔记格式无效，浏览器中的原数据仍保留。", "The old note's format is not valid."},
      {"旧笔记状态无效。", "The old note's status is not valid."},
      {"旧笔记目录格式无效。", "The old note folder's format is not valid."},
      {"暂时无法读取这个公开影片。来源可能需要登录、已失效或限制访问，请改用音视频文件。",
       "This public video cannot be read now: the source may need a login, have expired or "
       "restrict access. Use an audio or video file instead."},
      {"暂时无法读取音频波形。", "The audio waveform cannot be read now."},
      {"本地文件上限为 1 GB。", "Local files are limited to 1 GB."},
      {"本地服务曾中断，媒体链接仍保留，可重新处理。",
       "The local service was interrupted; the media link is kept and can be processed again."},
      {"本地服务曾中断，录音仍保留，可重新转录。",
       "The local service was interrupted; the recording is kept and can be transcribed again."},
      {"本地模型尚未就绪，请先开启本地模式并完成准备。",
       "The local model is not ready yet; turn on Local mode and let it finish preparing."},
      {"本地草稿的分段数量已改变，请保留原始录音。",
       "The number of parts of the local draft has changed."},
      {"本地转录失败，原始内容已保留。", "The local transcription failed; the recording is kept."},
      {"本地转录正在进行，请稍后操作。", "A local transcription is running; try again later."},
      {"本地连接过多，请关闭重复页面。", "Too many local connections; close duplicate pages."},
      {"本地音频最长 2 小时，请分段后重试。",
       "Local audio is limited to 2 hours; split it and try again."},
      {"本机媒体尚未准备完成。", "The media on this computer is not ready yet."},
      {"本机已有内容正在处理，请稍后再试。",
       "This computer is already processing something; try again later."},
      {"本机笔记库无法读取。原文件已保留，请勿清理本机数据。",
       "The note library on this computer cannot be read. Its file is kept; do not clear the "
       "local data."},
      {"模型准备失败，请检查网络与磁盘空间后重试。",
       "The model could not be prepared; check the network and the disk space and try again."},
      {"模型文件无法读取，请检查本机文件。",
       "The model files cannot be read; check the files on this computer."},
      {"模型文件校验失败，请重新下载本地模型。",
       "The model files failed their check; download the local model again."},
      {"模型文件正在变化，请完成准备后重试。",
       "The model files are changing; try again once the preparation is done."},
      {"此媒体没有可用的视频画面。", "This media has no usable video picture."},
      {"此本地版本支持 WAV、MP3、FLAC、M4A、MP4 和 MOV。",
       "This local version takes WAV, MP3, FLAC, M4A, MP4 and MOV."},
      {"此来源没有可在 Mac 播放的音轨，请改用音视频文件。",
       "This source has no playable audio track; use an audio or video file instead."},
      {"此来源没有支持的音轨，请改用 MP3、WAV、M4A、FLAC、MP4 或 MOV 文件。",
       "This source has no supported audio track; use an MP3, WAV, M4A, FLAC, MP4 or MOV file."},
      {"此笔记已关联其他媒体链接。", "This note belongs to another media link."},
      {"没有识别到有效语音，原始录音已保留，可回放确认。",
       "No speech was recognized; the recording is kept and can be played back."},
      {"笔记名称无效。", "The note's title is not valid."},
      {"笔记库版本不兼容，请保留本机文件。",
       "The note library's version is not compatible; keep the files on this computer."},
      {"笔记标记无效。", "The note's mark is not valid."},
      {"笔记编号不一致。", "The note ids do not match."},
      {"语音检测组件格式不兼容，请更新 Mac 组件。",
       "The speech detection component is not compatible; update the local component."},
      {"语音检测组件缺失或校验失败，请更新 Mac 组件。",
       "The speech detection component is missing or failed its check; update the local "
       "component."},
      {"请使用公开的媒体来源，本地网络地址不作为媒体链接。",
       "Use a public media source; addresses of the local network are not media links."},
      {"请先完成本机模型准备，再导入媒体链接。",
       "Let the model finish preparing before importing media links."},
      {"请在 Vocanta 网页开启本地模式以连接此浏览器。",
       "Turn on Local mode on the Vocanta website to connect this browser."},
      {"请打开 Vocanta 本地组件后重新连接。", "Open the Vocanta local component and reconnect."},
      {"请更新 Mac 本地组件，以使用媒体链接。", "Update the local component to use media links."},
      {"请等待当前本地转录完成后关闭本地模式。",
       "Wait for the current local transcription to finish before turning Local mode off."},
      {"请等待当前转录或模型准备完成后切换。",
       "Wait for the current transcription or model preparation to finish before switching."},
      {"请输入不超过 80 字的文件夹名称。", "Enter a folder name of at most 80 characters."},
      {"请输入公开的音视频链接或播客 RSS。", "Enter a public audio or video link or podcast RSS."},
      {"请输入媒体链接。", "Enter a media link."},
      {"请输入有效的逐字稿内容。", "Enter valid transcript text."},
      {"请输入笔记名称。", "Enter a note title."},
      {"请选择一个播客单集。", "Choose one podcast episode."},
      {"请选择支持的本地转录模型。", "Choose a supported local transcription model."},
      {"请选择自动、中文或英文识别。", "Choose automatic, Chinese or English recognition."},
      {"转录完成后可编辑。", "The transcript can be edited once the transcription is done."},
      {"转录完成后显示完整音频波形。",
       "The whole waveform is shown once the transcription is done."},
      {"这不是可读取的音视频或播客 RSS 链接。",
       "This is not a readable audio, video or podcast RSS link."},
      {"这份笔记已删除。", "This note has been deleted."},
      {"逐字稿修改格式无效。", "The transcript edit's format is not valid."},
      {"逐字稿内容为空或超过长度上限。", "The transcript text is empty or too long."},
      {"逐字稿已更新，请重新打开后编辑。",
       "The transcript has changed; open it again before editing."},
      {"逐字稿格式无效，原内容仍保留。", "The transcript's format is not valid; it is kept."},
      {"需要支持 AVX2 的 64 位处理器，此设备的处理器不符合要求。",
       "A 64-bit processor with AVX2 is needed; this computer's processor has none."},
      {"音轨时间轴不合法。", "The audio track's timeline is not valid."},
      {"音频分段过多。", "The audio has too many parts."},
      {"音频波形格式无效。", "The audio waveform's format is not valid."},
      {"音频波形读取未完成。", "The audio waveform has not been read completely."},
  };
  return messages;
}

// Messages the service completes with a detail of its own.
constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
    {"QUENLO_MODEL_DIGESTS 指定的模型校验文件无法使用：",
     "The model digest file named by QUENLO_MODEL_DIGESTS cannot be used: "},
};

}  // namespace

bool chineseLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return std::string_view(value).starts_with("zh");
  }
  return false;
}

std::string englishOf(const std::string& serviceText) {
  if (auto found = table().find(serviceText); found != table().end()) {
    return std::string(found->second);
  }
  for (const auto& [prefix, english] : kPrefixes) {
    if (std::string_view(serviceText).starts_with(prefix)) {
      return std::string(english) + serviceText.substr(prefix.size());
    }
  }
  return serviceText;
}

std::string forUser(const std::string& serviceText) {
  return chineseLocale() ? serviceText : englishOf(serviceText);
}

}  // namespace vocanta::client
