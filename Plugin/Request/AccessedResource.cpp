#include "AccessedResource.h"

#include "../../Framework/VantiroException.h"

#include <utility>

namespace VantiroPlugins
{
  AccessedResource::AccessedResource(AccessLevel level,
                                     std::string vantiroId,
                                     std::string dicomUid,
                                     std::set<std::string> labels) :
    level_(level)
  {
    if (level_ == AccessLevel_System &&
        (!dicomUid.empty() || !labels.empty()))
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_ParameterOutOfRange);
    }

    payload_ = std::make_shared<const Payload>(Payload{ std::move(vantiroId), std::move(dicomUid), std::move(labels) });
  }


  AccessedResource::AccessedResource(Vantiro::ResourceType level,
                                     std::string vantiroId,
                                     std::string dicomUid,
                                     std::set<std::string> labels)
  {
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

    payload_ = std::make_shared<const Payload>(Payload{ std::move(vantiroId), std::move(dicomUid), std::move(labels) });
  }


  const std::string& AccessedResource::GetDicomUid() const
  {
    if (level_ == AccessLevel_System)
    {
      throw Vantiro::VantiroException(Vantiro::ErrorCode_BadSequenceOfCalls);
    }

    return payload_->dicomUid;
  }
}
