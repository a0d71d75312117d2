/*
 * Registers two compiled-in Qt resource collections with the running program.
 */
#include "TsResources.h"

#include <QtGlobal>

void TsInitResources()
{
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(icons);
}
