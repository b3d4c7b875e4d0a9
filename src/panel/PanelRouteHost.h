// What a panel route needs from the embedded server's own route: admission of configuration
// downloads (at most a few panels download at once), and the cloud's view of a panel's database
// version. Declared here and implemented above (the local server route), so the panel link does
// not depend on the server layer.
//
// Called from the panel route's handlers and tick, on the router's loop thread.
#pragma once

#include <string>

class PanelRoute;

// What the host's download admission needs from a panel route (the panel route is one; tests may
// stand in for it).
class PanelDownloadCandidate {
public:
    virtual ~PanelDownloadCandidate() = default;
    virtual std::string getPath() = 0;
    // True while the admitted download is still running.
    virtual bool downloadBusy() = 0;
    // Starts the download (full: the configuration file as well).
    virtual void queueDownload(bool full) = 0;
};

class PanelRouteHost {
public:
    virtual ~PanelRouteHost() = default;

    // Asks for a download slot; when the route's turn comes the host calls
    // route->queueDownload(full). A second request while the route still waits only adds `full`.
    virtual void EnqueueDownload(PanelRoute* route, bool full) = 0;
    // True when the cloud holds another definition version for this route path.
    virtual bool CloudVersionDiffers(const std::string& path, const std::string& version) = 0;
    // The publication that follows belongs to a new definition batch for the cloud.
    virtual void BeginDefinitionBatch(const std::string& path, const std::string& version) = 0;
};
