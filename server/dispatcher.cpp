#include "server/dispatcher.hpp"

#include "desktop/clipboard_tools.hpp"
#include "desktop/session_state.hpp"
#include "desktop/session_user.hpp"
#include "platform/kept_buffer.hpp"
#include "platform/log.hpp"
#include "platform/str_cat.hpp"
#include "platform/utf8.hpp"
#include "protocol/frame.hpp"

namespace quorvel {
namespace {

Status set_clipboard(Stream& stream, const Frame& request) {
  Frame reply = Frame::empty(request.seq);
  const std::optional<Credentials> user = unlocked_session_user();
  if (!user) {
    QV_INFO("set_clipboard: session locked; dropping ", request.data.size(), " bytes");
  } else {
    QV_INFO("set_clipboard mime=", request.mime, " bytes=", request.data.size(), " seq=", request.seq);
    if (Status copied = run_wl_copy(*user, request.mime, request.data); !copied) {
      QV_WARN("set_clipboard failed: ", copied.error().log_form());
      reply = Frame::error(request.seq, copied.error().outermost());
    }
  }
  QV_TRY_CONTEXT(write_frame(reply, stream), "write set reply");
  return {};
}

// wl-paste's output is kept only up to the frame limit; content printed
// beyond it is refused here with its true size, as write_frame would.
Status check_reply_size(const ClipboardContent& content) {
  if (content.total_size <= MAX_DATA_LEN) return {};
  return fail(
      Error::message(str_cat("data too large: ", content.total_size, " > ", MAX_DATA_LEN)).context("write get reply"));
}

Status get_clipboard(Stream& stream, const Frame& request) {
  Frame reply = Frame::empty(request.seq);
  const std::optional<Credentials> user = unlocked_session_user();
  if (!user) {
    QV_INFO("get_clipboard: session locked; returning empty");
  } else {
    QV_INFO("get_clipboard mime=", request.mime, " seq=", request.seq);
    Result<PasteOutcome> pasted = run_wl_paste(*user, request.mime, MAX_DATA_LEN);
    if (!pasted) {
      QV_WARN("get_clipboard failed: ", pasted.error().log_form());
      reply = Frame::error(request.seq, pasted.error().outermost());
    } else if (*pasted) {
      QV_TRY(check_reply_size(**pasted));
      reply = Frame::make(Opcode::GetClipboardReply, request.seq, request.mime, std::move((*pasted)->data));
    }
  }
  QV_TRY_CONTEXT(write_frame(reply, stream), "write get reply");
  keep_buffer(std::move(reply.data));
  return {};
}

Status hand_off_url(const Frame& request, UrlSender& url_sender) {
  std::string url = QV_TRY_CONTEXT(utf8_decode(request.data), "url not utf-8");
  // The URL belongs to the user whose session is active now.
  QV_TRY_CONTEXT(url_sender.try_send({.url = std::move(url), .owner = find_session_user()}),
                 "Failed to enqueue the URL channel");
  return {};
}

}  // namespace

Status handle_request(Stream& stream, UrlSender url_sender) {
  Frame request = QV_TRY_CONTEXT(read_frame(stream), "read frame");
  switch (request.opcode) {
    case Opcode::SetClipboard: {
      Status served = set_clipboard(stream, request);
      keep_buffer(std::move(request.data));
      return served;
    }
    case Opcode::GetClipboardRequest: return get_clipboard(stream, request);
    case Opcode::OpenUrl: return hand_off_url(request, url_sender);
    case Opcode::GetClipboardReply:
    case Opcode::Empty:
    case Opcode::Error: QV_WARN("unexpected opcode in request: ", opcode_name(request.opcode)); return {};
  }
  return {};
}

}  // namespace quorvel
