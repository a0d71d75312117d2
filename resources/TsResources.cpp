#include "TsResources.h"

#include <QtGlobal>

void TsInitResources()
{
    Q_INIT_RESOURCE(resources);
}
