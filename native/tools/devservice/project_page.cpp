#include "devservice/project_page.h"

namespace vardel::devservice {

Reply project_page(const GatewayUpload& upload) {
  const std::string name = html_escape(upload.filename);
  const std::string source = "/projects/" + html_escape(upload.project_id) + "/recording";
  return Reply::html("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + name +
                     " – Vardel</title></head><body><h1 id=\"name\">" + name +
                     "</h1><video id=\"recording\" controls preload=\"metadata\" src=\"" + source + "\"></video></body></html>");
}

Reply project_recording(const GatewayUpload& upload) {
  Reply r;
  r.body = upload.assembled;
  r.content_type = upload.content_type.empty() ? "application/octet-stream" : upload.content_type;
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
