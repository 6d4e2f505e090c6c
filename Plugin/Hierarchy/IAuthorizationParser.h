/**
 * Turns a request path and its GET arguments into the resources it touches.
 * Implementations are called from many host threads at once and must be safe
 * for that without serialising the calls.
 */
#pragma once

#include "../Request/AccessedResource.h"
#include "../../Framework/Enumerations.h"

#include <boost/regex.hpp>

#include <map>
#include <string>
#include <vector>

namespace VantiroPlugins
{
  class IAuthorizationParser
  {
  public:
    virtual ~IAuthorizationParser() {}

    /** Forget what is cached about one resource (host deletion). */
    virtual void Invalidate(Vantiro::ResourceType level, const std::string& vantiroId) = 0;

    /** The labels of one resource are being changed on the host: do not answer them from memory. */
    virtual void NoteLabelChange(Vantiro::ResourceType level, const std::string& vantiroId) = 0;

    /** The same for the labels of every resource. */
    virtual void NoteLabelChangeOfAll() = 0;

    /** Appends (never clears) the resources touched, parents first. Failures raise VantiroException. */
    virtual bool Parse(AccessedResource::List& target,
                       const std::string& uri,
                       const std::map<std::string, std::string>& getArguments) = 0;

    /** Whether uri is a bare level list of the host REST API. Takes no lock. */
    virtual bool IsListOfResources(const std::string& uri) const = 0;

    /** Appends copies of the expressions that address one single resource. Takes no lock. */
    virtual void GetSingleResourcePatterns(std::vector<boost::regex>& target) const = 0;

    /** Appends the patient and the study; an unknown UID raises UnknownResource. */
    virtual void AddDicomStudy(AccessedResource::List& target, const std::string& studyInstanceUid) = 0;

    /** Whether uri is one of the DICOMweb search routes (studies, series, instances). Takes no lock. */
    virtual bool IsSearchOfResources(const std::string& uri) const = 0;

    /** False when the request names a series that is not in the study it names, or an instance that is
     *  not in the series it names (DICOMweb paths and searches); UIDs that the host does not know give
     *  true (the decision is then left to Parse). */
    virtual bool IsHierarchyConsistent(const std::string& uri,
                                       const std::map<std::string, std::string>& getArguments) = 0;

    /** Appends the children of parent (one level below it), each with its own labels. The host is read
     *  every time: a child added since the last call is never missed. */
    virtual void AddChildren(AccessedResource::List& target, const AccessedResource& parent) = 0;
  };
}
