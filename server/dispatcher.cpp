#include "server/dispatcher.hpp"

#include <optional>
#include <utility>

#include "desktop/clipboard_tools.hpp"
#include "desktop/session_state.hpp"
#include "desktop/session_user.hpp"
#include "platform/base/log.hpp"
#include "platform/base/str_cat.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sys/kept_buffer.hpp"
#include "protocol/frame.hpp"

namespace quorvel {
namespace {

// SetClipboard data from this size on goes straight into wl-copy's pipe;
// below it, a copy through the frame costs less than the extra calls.
constexpr size_t FED_SET_MIN_DATA = 64 * 1024;

// The dispatcher alone keeps buffers from one request to the next: a kept
// one for frame-sized data, handed to the codec or the tool runner, and
// given back once the reply is written.
Bytes storage_for(size_t size) { return size >= KEPT_BUFFER_MIN ? take_kept_buffer() : Bytes{}; }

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

// A locked session: the data is read and dropped.
Status drop_locked_set(Stream& stream, FrameHead head) {
  const uint32_t seq = head.seq;
  Bytes storage = storage_for(head.data_len);
  Frame request = QV_TRY_CONTEXT(read_frame_data(stream, std::move(head), std::move(storage)), "read frame");
  QV_INFO("set_clipboard: session locked; dropping ", request.data.size(), " bytes");
  keep_buffer(std::move(request.data));
  QV_TRY_CONTEXT(write_frame(Frame::empty(seq), stream), "write set reply");
  return {};
}

// SetClipboard whose data goes from the stream into wl-copy's input pipe
// without passing through a frame (by splice where the stream allows), so
// that a large payload is moved once. A peer that stops sending fails the
// request as an unread frame does, and wl-copy sets nothing.
Status set_clipboard_fed(Stream& stream, FrameHead head) {
  const std::optional<Credentials> user = unlocked_session_user();
  if (!user) return drop_locked_set(stream, std::move(head));
  QV_INFO("set_clipboard mime=", head.mime, " bytes=", head.data_len, " seq=", head.seq);
  std::optional<Error> peer_failure;
  size_t fed = head.data_len;  // bytes taken off the stream, whatever became of them
  const Status copied = run_wl_copy_fed(*user, head.mime, [&](int pipe, Deadline deadline) -> Status {
    std::expected<void, FeedError> moved = move_exact_into_pipe(stream, pipe, head.data_len, deadline);
    if (moved) return {};
    if (moved.error().end == FeedError::End::Stream) {
      peer_failure = std::move(moved.error().error);
      return fail("the peer stopped sending");
    }
    fed = moved.error().consumed;
    return fail(std::move(moved.error().error));
  });
  if (peer_failure) return fail(std::move(*peer_failure).context("read data").context("read frame"));
  // The peer is still sending what the tool did not take: it is read and
  // dropped, so that the peer gets the reply and not a reset.
  if (!copied && fed < head.data_len) QV_TRY_CONTEXT(discard_exact(stream, head.data_len - fed), "read frame");
  Frame reply = Frame::empty(head.seq);
  if (!copied) {
    QV_WARN("set_clipboard failed: ", copied.error().log_form());
    reply = Frame::error(head.seq, copied.error().outermost());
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
    Bytes storage = take_kept_buffer();
    Result<PasteOutcome> pasted = run_wl_paste(*user, request.mime, MAX_DATA_LEN, &storage);
    keep_buffer(std::move(storage));  // still ours when wl-paste printed nothing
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
  const std::optional<Credentials> account = find_session_account();
  const std::optional<uid_t> owner = account ? std::optional(account->uid) : std::nullopt;
  QV_TRY_CONTEXT(url_sender.try_send({.url = std::move(url), .owner = owner}), "Failed to enqueue the URL channel");
  return {};
}

}  // namespace

Status handle_request(Stream& stream, UrlSender url_sender) {
  FrameHead head = QV_TRY_CONTEXT(read_frame_head(stream), "read frame");
  if (head.opcode == Opcode::SetClipboard && head.data_len >= FED_SET_MIN_DATA) {
    return set_clipboard_fed(stream, std::move(head));
  }
  Bytes storage = storage_for(head.data_len);
  Frame request = QV_TRY_CONTEXT(read_frame_data(stream, std::move(head), std::move(storage)), "read frame");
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
