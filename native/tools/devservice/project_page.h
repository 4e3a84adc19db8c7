#pragma once
// The web application's project page as the test service shows it, at the address the program
// opens after an upload: the project's name (the uploaded file's name) and its recording in a
// <video> that plays and seeks.
//
//   GET /projects/<project id>            the page (404 while no completed upload has the id)
//   GET /projects/<project id>/recording  the uploaded bytes, with range requests (206)
//
// The recording goes out as the video it is, whatever type the uploader named (a page served
// from here would run as the web application's own): "video/webm" for bytes that begin as
// WebM (the EBML header), "video/mp4" for bytes that begin as MP4 (an "ftyp" box), else by the
// file name's extension ("webm", "mp4", in any letter case), else "application/octet-stream";
// always with "X-Content-Type-Options: nosniff", so that no browser guesses otherwise.
#include "devservice/dev_service.h"
#include "devservice/fake_gateway.h"

namespace vardel::devservice {

Reply project_page(const GatewayUpload& upload);
Reply project_recording(const GatewayUpload& upload);
Reply unknown_project();

}  // namespace vardel::devservice
