/*
 * Turns a completed upload into web replies: an HTML page whose video element points at the
 * recording's address, and the recording itself, sent from its file. The recording's type is
 * worked out from the stored bytes first and the file name second, never from the type the
 * uploader gave. Nothing is kept between calls.
 */
#include "devservice/project_page.h"

#include "devservice/recording_files.h"

#include <cctype>
#include <filesystem>

namespace vardel::devservice {

// The file name is the uploader's text, so it is escaped once here, before it goes into both the
// title and the heading.
Reply project_page(const GatewayUpload& upload) {
  const std::string name = html_escape(upload.filename);
  const std::string source = "/projects/" + html_escape(upload.project_id) + "/recording";
  return Reply::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
                     " – Vardel</title></head><body><h1 id=\"name\">" + name +
                     "</h1><video id=\"recording\" controls preload=\"metadata\" src=\"" + source + "\"></video></body></html>");
}

namespace {

std::string video_type(const GatewayUpload& upload) {
  const std::string bytes = first_bytes(upload.file, 8);
  if (bytes.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";
  // The marker follows a four-byte box length. The size test must come first, as compare throws
  // when its start lies past the end.
  if (bytes.size() >= 8 && bytes.compare(4, 4, "ftyp") == 0) return "video/mp4";
  const auto dot = upload.filename.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : upload.filename.substr(dot + 1);
  // tolower is undefined for negative values, which a plain char has for bytes above 127, hence
  // the cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "webm") return "video/webm";
  if (extension == "mp4") return "video/mp4";
  return "application/octet-stream";
}

}  // namespace

Reply project_recording(const GatewayUpload& upload) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(upload.file, ec);
  // A file that is gone or unreadable ends as a 500 reply, not as an exception in the handler.
  if (ec) return Reply::json(500, Json{{"code", "unreadable"}});
  Reply r;
  r.file = Reply::FileBody{upload.file.string(), 0, size};
  r.content_type = video_type(upload);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.byte_ranges = true;
  return r;
}

Reply unknown_project() {
  Reply r = Reply::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Not found – Vardel</title></head>"
                        "<body><p id=\"missing\">This project is not known.</p></body></html>");
  r.status = 404;
  return r;
}

}  // namespace vardel::devservice
