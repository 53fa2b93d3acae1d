// Read only for its name: an importer with a go.mod resolves the "/v3" import paths of the
// GOPATH-mode build (bench/rtc/CMakeLists.txt).
module cadrem.bench/pion_peer

go 1.19
