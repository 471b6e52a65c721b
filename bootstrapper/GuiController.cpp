#include "bootstrapper/GuiController.h"

namespace Bootstrapper {

std::ostream& PrintUIState(std::ostream& out, int state) {
    switch (state) {
        case UISTATE_RUNNING_INVISIBLE:
            return out << "UISTATE_RUNNING_INVISIBLE";
        case UISTATE_RUNNING_BOOTSTRAP:
            return out << "UISTATE_RUNNING_BOOTSTRAP";
        case UISTATE_RUNNING_INTERSTITIAL:
            return out << "UISTATE_RUNNING_INTERSTITIAL";
        case UISTATE_RUNNING_INSTALL_INIT:
            return out << "UISTATE_RUNNING_INSTALL_INIT";
        case UISTATE_RUNNING_UPDATE_INIT:
            return out << "UISTATE_RUNNING_UPDATE_INIT";
        case UISTATE_RUNNING_INSTALL_PROGRESS:
            return out << "UISTATE_RUNNING_INSTALL_PROGRESS";
        case UISTATE_RUNNING_ERROR:
            return out << "UISTATE_RUNNING_ERROR";
        case UISTATE_SHUTDOWN:
            return out << "UISTATE_SHUTDOWN";
        default:  // UISTATE_RUNNING_LANGUAGE has no printed name either
            return out << "Unknown";
    }
}

std::ostream& PrintProgressZone(std::ostream& out, int zone) {
    switch (zone) {
        case ZONE_NONE:
            return out << "ZONE_NONE";
        case ZONE_VERSIONCHECK:
            return out << "ZONE_VERSIONCHECK";
        case ZONE_REPLACESETUP:
            return out << "ZONE_REPLACESETUP";
        case ZONE_INSTALLAGENT:
            return out << " ZONE_INSTALLAGENT";
        case ZONE_UPDATEAGENT:
            return out << "ZONE_UPDATEAGENT";
        case ZONE_UPDATECLIENT:
            return out << "ZONE_UPDATECLIENT";
        case ZONE_INSTALLCLIENT_DISC_START:
            return out << "ZONE_INSTALLCLIENT_DISC_START";
        case ZONE_INSTALLCLIENT_DISC:
            return out << "ZONE_INSTALLCLIENT_DISC";
        case ZONE_UPDATECLIENT_DISC:
            return out << "ZONE_UPDATECLIENT_DISC";
        case ZONE_INSTALLCLIENT_WEB_START:
            return out << "ZONE_INSTALLCLIENT_WEB_START";
        case ZONE_INSTALLCLIENT_WEB:
            return out << "ZONE_INSTALLCLIENT_WEB";
        case ZONE_UPDATECLIENT_WEB:
            return out << "ZONE_UPDATECLIENT_WEB";
        case ZONE_DONE:
            return out << "ZONE_DONE";
        default:  // ZONE_UPDATECOMPLETE has no printed name either
            return out << "Unknown";
    }
}

}  // namespace Bootstrapper
