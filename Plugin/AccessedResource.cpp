/*
 * Builds the description of one touched resource from a plugin level or a host resource type, and
 * keeps the rule that a system-level resource has neither a DICOM UID nor labels.
 */
#include "AccessedResource.h"

#include "../Framework/VantiroException.h"

namespace VantiroPlugins
{
  AccessedResource::AccessedResource(AccessLevel level,
                                     const std::string& vantiroId,
                                     const std::string& dicomUid,
                                     const std::set<std::string>& labels) :
    level_(level),
    vantiroId_(vantiroId),
    dicomUid_(dicomUid),
    labels_(labels)
  {
    // vantiroId is not checked: at this level it holds the request path.
    if (level == AccessLevel_System &&
        (!dicomUid.empty() || !labels.empty()))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  AccessedResource::AccessedResource(Vantiro::ResourceType level,
                                     const std::string& vantiroId,
                                     const std::string& dicomUid,
                                     const std::set<std::string>& labels) :
    vantiroId_(vantiroId),
    dicomUid_(dicomUid),
    labels_(labels)
  {
    // level_ is not in the initializer list, so each case must set it or throw. A throw here
    // leaves no object behind whose level is unset.
    switch (level)
    {
      case Vantiro::ResourceType_Patient:
        level_ = AccessLevel_Patient;
        break;

      case Vantiro::ResourceType_Study:
        level_ = AccessLevel_Study;
        break;

      case Vantiro::ResourceType_Series:
        level_ = AccessLevel_Series;
        break;

      case Vantiro::ResourceType_Instance:
        level_ = AccessLevel_Instance;
        break;

      default:
        throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }
  }


  const std::string& AccessedResource::GetDicomUid() const
  {
    // The UID is always empty at this level, so the exception tells a caller to look at GetLevel()
    // first.
    if (level_ == AccessLevel_System)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return dicomUid_;
  }
}
